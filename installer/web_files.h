// The installer's page, compiled into the program under "web/".
#pragma once

#include "common/embedded_fs.h"

namespace orvane::installer {
const EmbeddedFS& webFiles();
}
