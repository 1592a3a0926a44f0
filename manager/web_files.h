// The dashboard's files, compiled into the program under "web/".
#pragma once

#include "common/embedded_fs.h"

namespace orvane::manager {
const EmbeddedFS& webFiles();
}
