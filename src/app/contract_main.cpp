// tessarine-contract: writes the interface's typed client from the command table to standard
// output (scripts/contract.sh puts it in place).
#include <cstdio>

#include "app/assembly.hpp"
#include "lib/contract.hpp"

int main() {
  const auto table = tess::app_contract();
  if (const auto faults = tess::contract_faults(table); !faults.empty()) {
    for (const auto& fault : faults) std::fprintf(stderr, "tessarine-contract: %s\n", fault.c_str());
    return 1;
  }
  const std::string client = tess::typescript_client(table);
  return std::fwrite(client.data(), 1, client.size(), stdout) == client.size() ? 0 : 1;
}
