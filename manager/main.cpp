// orvane-manager: the workstation's administration service.
#include "manager/app.h"

int main() {
  orvane::app::runManager();
}
