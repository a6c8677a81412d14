/*
 * Checks telemetry from the commands down to the bytes on the wire: the install id, the machine
 * profile, event bodies, the off switch, note milestones and the feedback prompt. The sending
 * tests build a ServicesApp, point its telemetry_endpoint setting at a peer on the loopback
 * address before the call, and compare the command's answer with what the peer received. HttpPeer
 * collects parsed requests, while RawPeer keeps the bytes of a single one. Some sends run in the
 * background, so tests wait for an expected count, and for a short while longer where nothing more
 * may arrive.
 */
#include "telemetry/telemetry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/http_peer.hpp"
#include "support/llama_app.hpp"
#include "support/services_app.hpp"

namespace tess {
namespace {

using testing::CapturedLog;
using testing::HttpPeer;
using testing::MemorySecretStore;
using testing::ReceivedRequest;
using testing::ServicesApp;

// The profile's "gb" values are counted in these units of 2^30 bytes, not in powers of ten.
constexpr std::uint64_t kGiB = 1ull << 30;

// ---------------------------------------------------------------------------------------------
// Install id and hardware profile.

TEST(InstallId, PersistsAcrossCallsAndRestarts) {
  ServicesApp s;
  auto first = s.call("cmd_get_install_id");
  ASSERT_TRUE(first.ok);
  const std::string id = first.value;
  // The shape of a random UUID in lower case: the third group starts with version 4, the fourth
  // with one of the variant digits 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(s.call("cmd_get_install_id").value, id);
  // A new process reads the same file.
  CredentialStore restarted(std::make_unique<platform::FileSecretStore>(s.secrets_file()));
  EXPECT_EQ(get_install_id(restarted), id);

  // A stored value is not checked for its shape. Whatever the account holds is the id, so text
  // that is no UUID comes back as it is and is not replaced by a new one.
  ASSERT_TRUE(
      write_app_credential(s.credentials(), kInstallIdAccount, "not a uuid at all").has_value());
  EXPECT_EQ(s.call("cmd_get_install_id").value, "not a uuid at all");
}

TEST(InstallId, RefusedWritesGiveANewIdEachCallAndWarn) {
  CapturedLog log;
  auto memory = std::make_unique<MemorySecretStore>();
  // Only writes to this one account are refused, so each call finds no id, makes one and fails to
  // keep it.
  memory->refused = {std::string(kInstallIdAccount)};
  CredentialStore store(std::move(memory));
  const std::string a = get_install_id(store);
  const std::string b = get_install_id(store);
  // 32 hex digits and four hyphens.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  const std::string line =
      "[app_lib::telemetry][WARN] Could not persist install id: Platform secure storage failure: "
      "the "
      "keyring refused the item\n";
  const std::string text = log.text();
  // The second search starts one character past the first match, so it can only succeed on another
  // copy of the line. Two calls must give two warnings.
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << "once per call";
}

TEST(InstallId, AnUnreadableStoreGivesNoIdAndIsNotWrittenOver) {
  ServicesApp s;
  // The JSON stops in the middle of an entry, so the file exists but cannot be parsed. That
  // differs from a missing id: a new id written here would replace whatever the file still holds.
  const std::string broken =
      R"([{"service":"com.tessarine.notes","account":"install_id","secret":)";
  s.break_secrets_file(broken);
  auto a = s.call("cmd_get_install_id");
  // The command itself succeeds; the empty string is how it says that there is no id.
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, "");
  EXPECT_EQ(s.secrets_bytes(), broken);
}

TEST(HardwareProfile, MemoryRoundsHalfUpAndDiskDownToTens) {
  // The nearest whole GiB counts: 8 GiB less 300 MiB is about 7.7 and gives 8, 15.4 gives 15, and
  // exactly 15.5 goes up to 16. One byte under half a GiB gives 0.
  const std::pair<std::uint64_t, std::uint64_t> ram[] = {
      {8 * kGiB - 300 * (1ull << 20), 8}, {8 * kGiB, 8},     {15 * kGiB + 4 * kGiB / 10, 15},
      {15 * kGiB + kGiB / 2, 16},         {kGiB / 2 - 1, 0}, {0, 0}};
  for (const auto& [bytes, gb] : ram) EXPECT_EQ(ram_gb_from_bytes(bytes), gb) << bytes;
  // Free space drops to the ten below, however close the next one is: 37.9 GiB gives 30, and a
  // single byte under 10 GiB gives 0.
  const std::pair<std::uint64_t, std::uint64_t> disk[] = {{10 * kGiB, 10},
                                                          {10 * kGiB - 1, 0},
                                                          {37 * kGiB + 9 * kGiB / 10, 30},
                                                          {9 * kGiB + 9 * kGiB / 10, 0},
                                                          {0, 0},
                                                          {1000 * kGiB, 1000}};
  for (const auto& [bytes, gb] : disk) EXPECT_EQ(disk_free_gb_from_bytes(bytes), gb) << bytes;
}

TEST(HardwareProfile, ProcessorArchitectureNames) {
  // Different names for one architecture join under a single name. An unlisted machine keeps its
  // own name after "unknown:", and a missing one leaves that prefix alone.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"x86_64", "x86_64"},
      {"amd64", "x86_64"},
      {"aarch64", "aarch64"},
      {"arm64", "aarch64"},
      {"i686", "x86"},
      {"i386", "x86"},
      {"riscv64", "unknown:riscv64"},
      {"armv7l", "unknown:armv7l"},
      {std::nullopt, "unknown:"}};
  for (const auto& [machine, arch] : cases) EXPECT_EQ(cpu_arch_from_machine(machine), arch);
}

TEST(HardwareProfile, EveryKeyInOrderWhenEveryProbeFails) {
  // Default facts stand for probes that all failed. The comparison is on the text, so it fixes the
  // order of the keys, and it shows that a missing fact stays as null and is not left out; only
  // cpu_arch and gpu_class have words for it.
  const auto profile = hardware_profile_from(MachineFacts{});
  EXPECT_EQ(
      profile.compact_json(),
      R"({"os_version":null,"ram_gb":null,"cpu_arch":"unknown:","bin_arch":"x86_64","cpu_cores":null,)"
      R"("gpu_class":"none","tier":null,"disk_free_gb":null})");
  // The values follow the order of the struct's fields, and sizes are in bytes. The rounding
  // applies here too: 123 GiB free is reported as 120.
  MachineFacts facts{"6.1.0-18-amd64", "x86_64", 16 * kGiB, 8, 123 * kGiB, "igpu", "lite"};
  EXPECT_EQ(hardware_profile_from(facts).compact_json(),
            R"({"os_version":"6.1.0-18-amd64","ram_gb":16,"cpu_arch":"x86_64","bin_arch":"x86_64",)"
            R"("cpu_cores":8,"gpu_class":"igpu","tier":"lite","disk_free_gb":120})");
}

TEST(PingMetadata, CommandAnswersPlatformVersionAndThisMachine) {
  ServicesApp s;
  auto a = s.call("cmd_get_ping_metadata");
  ASSERT_TRUE(a.ok);
  // Keys are gathered as the object yields them, so comparing the vectors checks their order as
  // well as their names. The order is not alphabetical, so Json has to keep the order of
  // insertion.
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "app_version", "system"}));
  EXPECT_EQ(a.value["platform"], "linux");
  EXPECT_EQ(a.value["app_version"], std::string(kAppVersion));
  const Json& system = a.value["system"];
  keys.clear();
  for (const auto& [key, value] : system.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os_version", "ram_gb", "cpu_arch", "bin_arch",
                                            "cpu_cores", "gpu_class", "tier", "disk_free_gb"}));
  // These values depend on the machine running the test, so only types and lower bounds are
  // checked. The bound of 1 on ram_gb needs at least half a GiB of memory, because of the
  // rounding.
  EXPECT_TRUE(system["os_version"].is_string());
  EXPECT_GE(system["ram_gb"].get<std::uint64_t>(), 1u);
  EXPECT_GE(system["cpu_cores"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(system["disk_free_gb"].get<std::uint64_t>() % 10, 0u);
  // No language-model server is installed here, so no adapter is known.
  EXPECT_EQ(system["gpu_class"], "none");
}

TEST(PingMetadata, TheAdapterAndTheTierComeFromTheServersListingAndTheMemory) {
  struct Case {
    std::optional<std::string> listing;  // nothing: no server installed yet
    std::uint64_t memory_gib;
    std::string gpu_class;
    Json tier;
  };
  // The same discrete adapter gives three tiers by memory alone: "pro" at 32 GiB, "lite" at 8 and
  // none at 2. An integrated adapter stays "lite" even with 32 GiB. A software renderer is
  // "unknown", while an empty listing and a missing server both give "none".
  const Case cases[] = {
      {"Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB, 11000 MiB free)", 32, "dgpu", "pro"},
      {"Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB, 11000 MiB free)", 8, "dgpu", "lite"},
      {"Vulkan0: Intel(R) UHD Graphics 770 (8000 MiB, 7000 MiB free)", 32, "igpu", "lite"},
      {"Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits) (2048 MiB, 2048 MiB free)", 16, "unknown",
       "lite"},
      {"Available devices:\n  (none)", 16, "none", "lite"},
      {std::nullopt, 16, "none", "lite"},
      {"Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB, 11000 MiB free)", 2, "dgpu", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing.value_or("no server") + ", " + std::to_string(c.memory_gib) + " GiB");
    testing::LlamaApp t;
    LlamaCatalog catalog;
    // The server is a shell script that prints the case's listing whatever its arguments are. The
    // listing stands between single quotes in that script, so a new case must not contain one.
    // Mode 0755 makes the unpacked file executable.
    catalog.server = t.put_zip(
        "/server.zip",
        {{"llama-server", "#!/bin/sh\nprintf '%s\\n' '" + c.listing.value_or("") + "'\n", 0755}});
    // Both entries name the same package, so the listing is the same whichever one gets installed.
    catalog.cpu_server = catalog.server;
    auto tuning = testing::LlamaApp::quick_tuning();
    // Replaces the machine's real memory, so the tier does not depend on where the test runs. The
    // case's number is captured by value and shifted into bytes: 8 becomes 8 * 2^30.
    tuning.total_memory = [gib = c.memory_gib] { return gib << 30; };
    t.start(catalog, tuning);
    // Without a listing the install is skipped, though the catalog still offers a package. That is
    // the state before a first download.
    if (c.listing) {
      ASSERT_TRUE(ensure_llama_server(t.app(), t.db()));
    }
    const Json system = collect_ping_metadata(t.app()).to_json()["system"];
    EXPECT_EQ(system["gpu_class"], c.gpu_class);
    EXPECT_EQ(system["tier"], c.tier);
  }
}

// ---------------------------------------------------------------------------------------------
// Events.

TEST(TelemetryEvent, PropertiesAreCutAndTheEmailOnlyGoesWithFeedback) {
  ServicesApp s;
  const std::string astral = "\xF0\x9F\x98\x80";  // one character, four bytes
  std::string survey;
  // 1500 characters but 1503 bytes, as the first one takes four. A limit counted in bytes would
  // give another result than one counted in characters.
  for (int i = 0; i < 1500; ++i) survey += (i == 0 ? astral : std::string("s"));
  const std::string long_email = std::string(300, 'e');
  struct Case {
    std::string stage;
    std::optional<std::string> survey, category, email;
    Json expected_email;
  };
  // In order: an address outside feedback is dropped, blank and empty ones become null, spaces and
  // the tab around an address are trimmed, and 300 characters are cut to 254.
  const Case cases[] = {
      {"onboarding_step", std::nullopt, std::nullopt, "me@example.org", nullptr},
      {"feedback", "", "", "   ", nullptr},
      {"feedback", "", "", "", nullptr},
      {"feedback", std::nullopt, std::nullopt, "  me@example.org\t", "me@example.org"},
      {"feedback", std::nullopt, std::nullopt, long_email, std::string(254, 'e')},
  };
  for (const auto& c : cases) {
    auto event = build_event_properties(s.app(), &s.credentials(), c.stage, "welcome", c.survey,
                                        c.category, c.email);
    EXPECT_EQ(event.body["email"], c.expected_email) << c.stage << " " << c.email.value_or("-");
    EXPECT_EQ(event.body["stage"], c.stage);
    EXPECT_EQ(event.body["step"], "welcome");
    // A missing answer is sent as null, but an empty string stays an empty string. Only the email
    // turns blank text into null.
    EXPECT_EQ(event.body["survey"], c.survey ? Json(*c.survey) : Json(nullptr));
    EXPECT_EQ(event.body["category"], c.category ? Json(*c.category) : Json(nullptr));
  }
  // Without a credential store the event is still built; it just has no install id, as the last
  // check shows.
  auto cut = build_event_properties(s.app(), nullptr, "onboarding_survey", std::nullopt, survey,
                                    std::nullopt, std::nullopt);
  const std::string sent = cut.body["survey"];
  // The cut leaves 1000 characters, here 1003 bytes, with the four-byte one still whole at the
  // front.
  EXPECT_EQ(char_count(sent), 1000u);
  EXPECT_TRUE(sent.starts_with(astral));
  EXPECT_EQ(cut.install_id, std::nullopt);
}

// Receives one request on a raw socket and keeps its bytes, so the order of the headers shows.
class RawPeer {
 public:
  // The port is left at zero, so the system picks a free one, and getsockname reads it back. The
  // socket already listens before the thread starts, so a client can connect as soon as the
  // constructor is done, even if accept() has not been reached yet.
  RawPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  // The order matters: wake the thread, join it, then close the socket it was using. If request()
  // has joined already, joining again would throw, hence the check.
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a wait in accept()
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The bytes of the one request, once it was answered.
  std::string request() {
    // Waits until the one connection was served, so call it only after something was sent; with no
    // client it blocks. The thread has ended when request_ is read, so no mutex is needed, and
    // later calls return the same bytes.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Takes a single connection and reads until the head and the body it announces are in. Then it
  // answers and closes, so a second request would find nobody to accept it.
  void serve_one() {
    int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[4096];
    // A request can arrive in several pieces, so its end is looked for again after each read. With
    // the blank line found at 200 and a Content-Length of 90, reading goes on until 200 + 4 + 90 =
    // 294 bytes are there.
    for (;;) {
      const auto head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::smatch m;
        // A request without the header counts as having no body and ends at the blank line.
        std::size_t body = 0;
        if (std::regex_search(request_, m, std::regex("Content-Length: (\\d+)")))
          body = std::stoul(m[1]);
        if (request_.size() >= head_end + 4 + body) break;
      }
      ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
      // Zero means the client closed its side, a negative value an error. What has arrived so far
      // is kept.
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    // A 204 has no body, so the client needs no length to know where the answer ends. MSG_NOSIGNAL
    // below turns a write to a closed connection into an error; otherwise SIGPIPE could end the
    // test process.
    const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(peer);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(TelemetrySend, PostCarriesTheHeadersInOrderAndTheBody) {
  ServicesApp s;
  RawPeer peer;
  // The slash at the end must not double the one in the path: the request line below still reads
  // "/event".
  s.set("telemetry_endpoint", peer.base_url() + "/");
  // Creates and stores the id before the event, so the header's exact value is known.
  const std::string id = get_install_id(s.credentials());
  // The email is given on purpose with a stage other than feedback, and the body below must show
  // null for it. awaitDelivery makes the command answer only after the peer did.
  auto a = s.call("cmd_send_funnel_event", {{"stage", "onboarding_survey"},
                                            {"step", "survey"},
                                            {"survey", "Colleague"},
                                            {"email", "dropped@example.org"},
                                            {"awaitDelivery", true}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json(nullptr));
  const std::string raw = peer.request();
  EXPECT_TRUE(raw.starts_with("POST /event HTTP/1.1\r\n")) << raw;
  const std::string headers[] = {
      "X-Tessarine-Platform: linux\r\n",
      "X-Tessarine-Version: " + std::string(kAppVersion) + "\r\n",
      "X-Tessarine-System: {\"os_version\":",
      "X-Tessarine-Install-Id: " + id + "\r\n",
      "Content-Type: application/json\r\n",
  };
  // Each search begins where the last match ended, so a header that comes too early is not found.
  // Other headers may stand between them.
  std::size_t at = 0;
  for (const auto& h : headers) {
    auto found = raw.find(h, at);
    ASSERT_NE(found, std::string::npos) << h << "\nin\n" << raw;
    at = found + h.size();
  }
  // The body starts after the four bytes of the blank line.
  const auto body = Json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
  EXPECT_EQ(body,
            Json::parse(R"({"stage":"onboarding_survey","step":"survey","survey":"Colleague",)"
                        R"("category":null,"email":null})"));
  // The system header is the compact profile of this machine.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(raw, m, std::regex("X-Tessarine-System: ([^\r]*)\r\n")));
  EXPECT_EQ(Json::parse(m[1].str()).size(), 8u);
  // The header value must be compact JSON, with no blanks after colons or commas.
  EXPECT_EQ(m[1].str().find(' '), std::string::npos);
}

TEST(TelemetrySend, AwaitedFailuresUseTheFeedbackSentence) {
  ServicesApp s;
  HttpPeer failing("POST", "/event", 500);
  s.set("telemetry_endpoint", failing.base_url());
  // "feedback" is awaited even without awaitDelivery.
  auto a = s.call("cmd_send_funnel_event", {{"stage", "feedback"}, {"survey", "Great"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("Couldn't send your feedback (server responded 500 Internal Server "
                          "Error). Please try again."));
  // One request only: a server error is reported and not retried.
  EXPECT_EQ(failing.received().size(), 1u);

  // Nothing listens on this port, so the connection itself fails and there is no status to report.
  // The sentence then carries the transport's text in its brackets.
  s.set("telemetry_endpoint", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  CapturedLog log;
  auto offline =
      s.call("cmd_send_funnel_event", {{"stage", "onboarding_exit"}, {"awaitDelivery", true}});
  EXPECT_FALSE(offline.ok);
  const std::string text = offline.value;
  EXPECT_TRUE(text.starts_with("Couldn't send your feedback (")) << text;
  // The first letter is left out so that "Connect" and "connect" both match.
  EXPECT_NE(text.find("onnect"), std::string::npos) << "the transport's own text: " << text;
  EXPECT_NE(log.text().find("[WARN] Feedback send failed: "), std::string::npos);
}

TEST(TelemetrySend, WithoutAnEndpointNothingLeavesTheMachine) {
  ServicesApp s;
  auto a = s.call("cmd_send_funnel_event", {{"stage", "feedback"}, {"survey", "Hello"}});
  EXPECT_FALSE(a.ok);
  // No retry can help a build without an address, so the answer does not ask for one.
  EXPECT_EQ(a.value, Json("Feedback cannot be sent from this build of Tessarine: it has no "
                          "address to send it to."));
  // An endpoint of blanks counts as none and gives the same answer.
  s.set("telemetry_endpoint", "  ");
  EXPECT_EQ(s.call("cmd_send_funnel_event", {{"stage", "feedback"}}).value, a.value);
}

TEST(TelemetrySend, UnknownStageSendsNothing) {
  ServicesApp s;
  HttpPeer peer("POST", "/event", 200);
  s.set("telemetry_endpoint", peer.base_url());
  // Stages must match exactly: a capital letter, a space at the end and an empty name are each
  // refused, and the answer quotes the name as it was given.
  for (const char* stage : {"Feedback", "first_note ", ""}) {
    auto a = s.call("cmd_send_funnel_event", {{"stage", stage}, {"awaitDelivery", true}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(fmt::format("unknown telemetry stage '{}'", stage)));
  }
  EXPECT_TRUE(peer.received().empty());
}

TEST(TelemetrySend, BackgroundSendAnswersAtOnceAndStillDelivers) {
  ServicesApp s;
  HttpPeer peer("POST", "/event", 202);
  s.set("telemetry_endpoint", peer.base_url());
  // Neither "feedback" nor awaitDelivery, so the answer does not wait for the peer. Delivery is
  // only certain once wait_for has seen the request, so the body must not be read before that.
  auto a = s.call("cmd_send_funnel_event", {{"stage", "onboarding_step"}, {"step", "microphone"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json(nullptr));
  ASSERT_TRUE(peer.wait_for(1));
  const auto body = Json::parse(peer.received()[0].body);
  EXPECT_EQ(body["stage"], "onboarding_step");
  EXPECT_EQ(body["step"], "microphone");
}

TEST(TelemetrySwitch, OffSendsNoUsageEventAndFeedbackGoesWithoutTheInstallId) {
  ServicesApp s;
  EXPECT_EQ(s.call("cmd_telemetry_enabled").value, Json(true)) << "on until turned off";
  ASSERT_TRUE(s.call("cmd_set_telemetry_enabled", {{"enabled", false}}).ok);
  // The switch is stored as text; with nothing stored, telemetry counts as on.
  EXPECT_EQ(s.setting("telemetry_enabled"), "false");
  EXPECT_EQ(s.call("cmd_telemetry_enabled").value, Json(false));
  {
    HttpPeer peer("POST", "/event", 200);
    s.set("telemetry_endpoint", peer.base_url());
    for (const char* stage : {"onboarding_step", "onboarding_exit", "first_note"}) {
      // An event held back by the switch still answers ok, even when delivery was to be awaited,
      // so callers need not know about the switch.
      auto a = s.call("cmd_send_funnel_event", {{"stage", stage}, {"awaitDelivery", true}});
      EXPECT_TRUE(a.ok) << stage << ": " << a.value;
    }
    // Leaves time for a send that would wrongly run in the background; checking at once could miss
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(peer.received().empty());
  }
  // A raw peer, as this is about a header that must be absent from the request.
  RawPeer raw;
  s.set("telemetry_endpoint", raw.base_url());
  // Makes sure that an id exists, so its absence below is due to the switch and not to an empty
  // store.
  ASSERT_FALSE(get_install_id(s.credentials()).empty());
  auto feedback = s.call("cmd_send_funnel_event", {{"stage", "feedback"}, {"survey", "Works"}});
  ASSERT_TRUE(feedback.ok) << feedback.value;
  const std::string request = raw.request();
  EXPECT_NE(request.find("X-Tessarine-Platform: linux\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("X-Tessarine-Install-Id"), std::string::npos) << request;

  ASSERT_TRUE(s.call("cmd_set_telemetry_enabled", {{"enabled", true}}).ok);
  EXPECT_EQ(s.call("cmd_telemetry_enabled").value, Json(true));
  // Only a real boolean is taken; the text "no" fails the call.
  EXPECT_FALSE(s.call("cmd_set_telemetry_enabled", {{"enabled", "no"}}).ok);
}

// ---------------------------------------------------------------------------------------------
// Milestones and the feedback prompt.

void add_session(AppDb& db, const std::string& status, const std::string& source = "recorded") {
  // ASSERT_TRUE in a helper leaves only the helper: the test is marked as failed, but its next
  // line still runs.
  ASSERT_TRUE(db.with([&](SqlConnection& c) -> std::expected<void, std::string> {
    // Sessions share the one patient, and OR IGNORE makes the insert harmless from the second call
    // on.
    auto patient = c.execute("INSERT OR IGNORE INTO patients (id, name) VALUES ('p1', 'A');");
    if (!patient) return std::unexpected(patient.error());
    auto session = c.execute(
        "INSERT INTO sessions (id, patient_id, status, source) VALUES (?1, 'p1', ?2, ?3);",
        uuid_v4(), status, source);
    if (!session) return std::unexpected(session.error());
    return {};
  }));
}

std::vector<std::string> stages(const std::vector<ReceivedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(Json::parse(r.body)["stage"]);
  // Background sends can arrive in any order, so the names are sorted before a comparison.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own app and peer, so flags and received events do not carry over from one
// test to the next.
class Milestones : public ::testing::Test {
 protected:
  ServicesApp s;
  HttpPeer peer{"POST", "/event", 200};
  void SetUp() override { s.set("telemetry_endpoint", peer.base_url()); }
  // Records, then gives a background send the time to arrive.
  std::vector<std::string> record_and_collect(std::size_t expected) {
    // `expected` is the total since the test began, not what this call adds, because the peer
    // keeps earlier requests. Passing the same number twice therefore claims that the second call
    // sent nothing.
    record_note_milestones(s.app(), s.db());
    EXPECT_TRUE(peer.wait_for(expected));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may arrive
    return stages(peer.received());
  }
};

TEST_F(Milestones, FirstAndThirdGeneratedNotesAreSentOnce) {
  // A session without a note yet and an imported note: neither counts, so the count stays at zero
  // although there are two rows.
  add_session(s.db(), "recorded");
  add_session(s.db(), "notes-ready", "imported-note");
  EXPECT_TRUE(record_and_collect(0).empty()) << "imported notes do not count";
  add_session(s.db(), "notes-ready");
  EXPECT_EQ(record_and_collect(1), (std::vector<std::string>{"first_note"}));
  // This flag is what keeps first_note from going out again while the count keeps growing.
  EXPECT_EQ(s.setting("milestone_first_note_sent"), "1");
  // The second counted note, since "finalized" counts like "notes-ready". It lies between the
  // milestones, so nothing is added.
  add_session(s.db(), "finalized");
  EXPECT_EQ(record_and_collect(1).size(), 1u);
  add_session(s.db(), "notes-ready");
  EXPECT_EQ(record_and_collect(2), (std::vector<std::string>{"first_note", "three_notes"}));
  add_session(s.db(), "finalized");
  EXPECT_EQ(record_and_collect(2).size(), 2u);
  // The second arrival is three_notes, because first_note was already received before the third
  // note existed.
  const auto body = Json::parse(peer.received()[1].body);
  EXPECT_EQ(
      body,
      Json::parse(
          R"({"stage":"three_notes","step":null,"survey":null,"category":null,"email":null})"));
}

TEST_F(Milestones, ThreeNotesAtOnceSendBoth) {
  // The count jumps from 0 to 3 between two checks. Milestones are therefore reached at or above
  // their number, not only when the count equals it.
  for (int i = 0; i < 3; ++i) add_session(s.db(), "notes-ready");
  EXPECT_EQ(record_and_collect(2), (std::vector<std::string>{"first_note", "three_notes"}));
}

TEST_F(Milestones, AFlagThatCannotBeStoredSendsNothingAndIsTriedAgain) {
  // The trigger refuses this single key, so other settings can still be written. The test shows
  // the order of steps: the flag is stored first, and the event goes only if that worked. The
  // other order would send the event again on every call for as long as the flag could not be
  // kept.
  ASSERT_TRUE(s.db().with([](SqlConnection& c) {
    return c.execute_batch(
        "CREATE TRIGGER refuse_flag BEFORE INSERT ON app_config WHEN NEW.key = "
        "'milestone_first_note_sent' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  }));
  add_session(s.db(), "notes-ready");
  CapturedLog log;
  EXPECT_TRUE(record_and_collect(0).empty());
  EXPECT_NE(
      log.text().find("[WARN] note milestone: could not record first_note: refused by test\n"),
      std::string::npos)
      << log.text();
  // With the trigger gone, the same single note is enough: the failed attempt left no mark that
  // would block this one.
  ASSERT_TRUE(
      s.db().with([](SqlConnection& c) { return c.execute_batch("DROP TRIGGER refuse_flag;"); }));
  EXPECT_EQ(record_and_collect(1), (std::vector<std::string>{"first_note"}));
}

TEST_F(Milestones, AFailedCountIsLoggedAndSendsNothing) {
  // Without the table the count query fails. The failure must end in a log line and not be taken
  // for a count.
  ASSERT_TRUE(
      s.db().with([](SqlConnection& c) { return c.execute_batch("DROP TABLE sessions;"); }));
  CapturedLog log;
  EXPECT_TRUE(record_and_collect(0).empty());
  EXPECT_NE(log.text().find("[WARN] note milestone: count failed: no such table: sessions\n"),
            std::string::npos)
      << log.text();
}

TEST_F(Milestones, NoneIsSentOrMarkedWhileUsageEventsAreOff) {
  s.set("telemetry_enabled", "false");
  for (int i = 0; i < 3; ++i) add_session(s.db(), "notes-ready");
  EXPECT_TRUE(record_and_collect(0).empty());
  // Nothing is marked as sent either, so a note made while events are off does not use up the
  // milestone.
  EXPECT_EQ(s.setting("milestone_first_note_sent"), std::nullopt);
}

TEST(FeedbackPrompt, DueThreeCalendarDaysAfterTheFirstLaunchUntilShown) {
  ServicesApp s;
  EXPECT_EQ(s.call("cmd_feedback_prompt_due").value, Json(false)) << "first launch is today";
  // Days are subtracted as a count of days, which stays right across the ends of months and years,
  // and then turned back into a date.
  const auto today = std::chrono::sys_days(local_today());
  // The limit is at least three days, so 3 and 400 are due and 2 is not. A first launch in the
  // future, -1, is not due either. The two last cases follow due ones, which shows that the answer
  // is worked out anew on each call.
  const std::pair<int, bool> cases[] = {
      {2, false}, {3, true}, {400, true}, {0, false}, {-1, false}};
  for (const auto& [days_ago, due] : cases) {
    const auto first =
        format_iso_date(std::chrono::year_month_day(today - std::chrono::days(days_ago)));
    ASSERT_TRUE(write_app_credential(s.credentials(), kFirstLaunchDateAccount, first).has_value());
    EXPECT_EQ(s.call("cmd_feedback_prompt_due").value, Json(due)) << days_ago;
  }
  ASSERT_TRUE(s.call("cmd_mark_feedback_prompt_shown").ok);
  EXPECT_EQ(s.setting("feedback_prompt_shown"), "1");
  EXPECT_EQ(s.call("cmd_feedback_prompt_due").value, Json(false));
  // Marking the prompt as shown leaves the telemetry switch alone.
  EXPECT_EQ(s.call("cmd_telemetry_enabled").value, Json(true));
}

}  // namespace
}  // namespace tess
