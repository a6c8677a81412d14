// The build's update settings. Only this file sees them. A build made for the test rigs may also
// take them from its environment, so the rigs point one build at a loopback peer of their own;
// the shipped build has no such way in.
#include "updater/updater.hpp"

#if defined(TESSARINE_TEST_RIG)
#include <cstdlib>
#endif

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
#if defined(TESSARINE_TEST_RIG)
  const auto from_env = [](const char* name, std::string& value) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') value = v;
  };
  from_env("TESSARINE_TEST_UPDATE_ENDPOINT", settings.endpoint);
  from_env("TESSARINE_TEST_UPDATE_PUBKEY", settings.public_key);
  from_env("TESSARINE_TEST_UPDATE_CA_FILE", settings.ca_file);
#endif
  return settings;
}

}  // namespace tess::updater
