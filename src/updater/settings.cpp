// The build's update settings. Only this file sees them, so a build for a test rig that points
// the updater elsewhere recompiles this file alone.
#include "updater/updater.hpp"

#ifndef TESSARINE_UPDATE_ENDPOINT
#define TESSARINE_UPDATE_ENDPOINT ""
#endif
#ifndef TESSARINE_UPDATE_PUBKEY
#define TESSARINE_UPDATE_PUBKEY ""
#endif
#ifndef TESSARINE_UPDATE_CA_FILE
#define TESSARINE_UPDATE_CA_FILE ""
#endif

namespace tess::updater {

UpdaterSettings configured_settings() {
  UpdaterSettings settings;
  settings.endpoint = TESSARINE_UPDATE_ENDPOINT;
  settings.public_key = TESSARINE_UPDATE_PUBKEY;
  settings.ca_file = TESSARINE_UPDATE_CA_FILE;
  return settings;
}

}  // namespace tess::updater
