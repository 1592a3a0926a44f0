// The built-in catalogue of one-click container services: 36 entries, fixed
// for the life of the process and read without a lock. An entry becomes a
// detached container named after its key, with published ports, named
// volumes, environment settings and the restart policy "unless-stopped".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/apps/models.h"

namespace orvane::apps {

// Every entry, in the table's order (callers must not rely on it).
const std::vector<PersistentService>& persistentServices();

// The entry of that exact key, or nothing.
const PersistentService* GetPersistentService(std::string_view name);
bool IsPersistentService(std::string_view name);
// The entry's category, or "" when the name is not a catalogue key.
std::string GetServiceCategory(std::string_view name);
// The named volumes of the entry (its data), in order; host paths are not.
std::vector<std::string> namedVolumes(const PersistentService& s);

}  // namespace orvane::apps
