#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "support/http_peer.hpp"
#include "support/llama_app.hpp"
#include "support/proc_limits.hpp"
#include "support/scoped_env.hpp"
#include "util/fd.hpp"
#include "util/http_client.hpp"

namespace tess {
namespace {

using testing::ArchiveItem;
using testing::LlamaApp;

std::string proc_text(pid_t pid, const char* what) {
  std::string raw = testing::slurp(fmt::format("/proc/{}/{}", pid, what));
  std::ranges::replace(raw, '\0', '\n');
  return raw;
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

int count(const std::vector<std::string>& steps, std::string_view step) {
  return static_cast<int>(std::ranges::count(steps, step));
}

LlamaCatalog real_catalog(LlamaApp& t) {
  return testing::real_llama_catalog(t);
}

TEST(LlamaServer, InstallsLaunchesOnceServesWithItsKeySwitchesTierAndStops) {
  LlamaApp t;
  auto& state = t.start(real_catalog(t));
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Two calls at once: one install, one launch.
  std::expected<void, std::string> first, second;
  std::thread a([&] { first = ensure_llama(t.app(), t.db()); });
  std::thread b([&] { second = ensure_llama(t.app(), t.db()); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(t.steps(), (std::vector<std::string>{"download-server", "download-model",
                                                 "verify-model", "starting", "ready"}));
  EXPECT_EQ(state.loaded_tier(), NotesModel::Lite);
  const pid_t pid = state.serving_pid();
  ASSERT_GT(pid, 0);

  // The key is in the child's environment, never on its command line.
  const std::string key = state.api_key();
  ASSERT_EQ(key.size(), 64u);
  const std::string cmdline = proc_text(pid, "cmdline");
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  // The test's bound of 2, or fewer when the machine leaves less room, at least 1.
  const auto threads_at = cmdline.find("--threads\n");
  ASSERT_NE(threads_at, std::string::npos) << cmdline;
  const int threads = std::atoi(cmdline.c_str() + threads_at + 10);
  EXPECT_GE(threads, 1) << cmdline;
  EXPECT_LE(threads, std::min(2, engine_thread_budget())) << cmdline;
  EXPECT_NE(cmdline.find("--ctx-size\n24576\n"), std::string::npos);
  EXPECT_NE(proc_text(pid, "environ").find("LLAMA_API_KEY=" + key), std::string::npos);

  auto endpoint = llama_endpoint(t.app());
  ASSERT_TRUE(endpoint);
  HttpRequest bare;
  bare.method = "POST";
  bare.url = endpoint->base_url + "/tokenize";
  bare.body = R"({"content":"hello"})";
  bare.direct = true;
  EXPECT_EQ(http_send(bare), 401);
  auto tokens = tokenize(*endpoint, "Hello there, how are you today?");
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_GT(*tokens, 3u);

  // A streamed answer held to a schema, with its timings.
  const Json schema = Json::parse(
      R"({"type":"object","properties":{"mood":{"type":"string","enum":["calm","tense"]},"summary":{"type":"string","maxLength":80}},"required":["mood","summary"]})");
  LlmCallConfig config;
  config.endpoint = *endpoint;
  config.sampling.seed = 7;
  config.sampling.temperature = 0.0f;
  std::vector<std::string> pieces;
  auto answer = call_llama("You summarise therapy sessions as JSON.",
                           "Therapist: How was your week? Client: Calmer than last week.", config,
                           schema, [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(answer) << answer.error();
  const Json note = Json::parse(answer->content, nullptr, false);
  ASSERT_TRUE(note.is_object()) << answer->content;
  EXPECT_TRUE(note.contains("mood") && note.contains("summary")) << answer->content;
  EXPECT_GT(pieces.size(), 3u);
  ASSERT_TRUE(answer->timings);
  EXPECT_GT(answer->timings->predicted_n, 0);
  EXPECT_GT(answer->timings->prompt_n, 0);
  EXPECT_EQ(answer->finish_reason, "stop");

  // A running server is reused without a second launch.
  ASSERT_TRUE(ensure_llama(t.app(), t.db()));
  EXPECT_EQ(state.serving_pid(), pid);

  // A tier forced in Settings ends the running server and starts one for that tier.
  ASSERT_TRUE(set_config_value(t.db(), "notes_model_override", "pro"));
  auto switched = ensure_llama(t.app(), t.db());
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(state.loaded_tier(), NotesModel::Pro);
  const pid_t pro_pid = state.serving_pid();
  EXPECT_NE(pro_pid, pid);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(count(t.steps(), "starting"), 2);
  EXPECT_EQ(count(t.steps(), "ready"), 2);

  // The stop ends our server only: a foreign program of the same name keeps running.
  testing::TempDir foreign_dir;
  std::filesystem::copy_file("/bin/sleep", foreign_dir.path() / "llama-server");
  auto foreign =
      ChildProcess::spawn({foreign_dir.path() / "llama-server", {"30"}, {}, std::nullopt, false});
  ASSERT_TRUE(foreign);
  stop_llama_server(t.app());
  EXPECT_FALSE(alive(pro_pid));
  EXPECT_TRUE(foreign->running());
  EXPECT_FALSE(probe_llama_health(t.app()));
}

std::string status_field(pid_t pid, std::string_view field) {
  return testing::proc_status_field(std::to_string(pid), field);
}

std::string limit_of(pid_t pid, std::string_view limit) {
  return testing::proc_limit(std::to_string(pid), limit);
}

// The server is another account's way in on a shared machine: its port on loopback is open to
// every local user. It starts with nothing of this process's environment but what it reads, no
// privileges to gain, no core file, and a descriptor limit that keeps a flood of idle
// connections from making it start a thread for each, while the app's own request still gets
// its answer.
TEST(LlamaServer, StartsConfinedAndAFloodOfIdleConnectionsLeavesItBoundedAndAnswering) {
  testing::EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  testing::EnvOverride display("DISPLAY", ":7");
  testing::EnvOverride authority("XAUTHORITY", "/home/someone/.Xauthority");
  testing::EnvOverride ours("TESSARINE_REMOTE_DEBUGGING", "127.0.0.1:9222");
  testing::EnvOverride address("LLAMA_ARG_HOST", "0.0.0.0");
  testing::EnvOverride omp("OMP_DISPLAY_ENV", "FALSE");
  LlamaApp t;
  const auto marker_path = t.source() / "inherited";
  UniqueFd marker(::open(marker_path.c_str(), O_WRONLY | O_CREAT, 0600));  // no close-on-exec
  ASSERT_TRUE(marker);
  auto& state = t.start(real_catalog(t));
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto ready = ensure_llama(t.app(), t.db());
  ASSERT_TRUE(ready) << ready.error();
  const pid_t pid = state.serving_pid();
  ASSERT_GT(pid, 0);

  std::set<std::string> names;
  std::istringstream environ_lines(proc_text(pid, "environ"));
  for (std::string entry; std::getline(environ_lines, entry);) {
    if (!entry.empty()) names.insert(entry.substr(0, entry.find('=')));
  }
  EXPECT_TRUE(names.contains("LLAMA_API_KEY"));
  EXPECT_TRUE(names.contains("OMP_DISPLAY_ENV")) << "the thread runtime's own settings pass";
  for (const auto& name : names) {
    const bool allowed = name == "LLAMA_API_KEY" || name == "LANG" || name == "LC_ALL" ||
                         name == "PATH" || name.starts_with("OMP_") || name.starts_with("GGML_");
    EXPECT_TRUE(allowed) << name;
  }
  EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
  EXPECT_EQ(limit_of(pid, "Max core file size"), "0 0");
  EXPECT_EQ(limit_of(pid, "Max open files"), "128 128");
  // A descriptor this process left inheritable is not the server's.
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec), marker_path) << fd.path();
  }

  auto endpoint = llama_endpoint(t.app());
  ASSERT_TRUE(endpoint);
  const int port = std::atoi(endpoint->base_url.substr(endpoint->base_url.rfind(':') + 1).c_str());
  ASSERT_GT(port, 0);
  const int threads_before = std::atoi(status_field(pid, "Threads").c_str());
  ASSERT_GT(threads_before, 0);

  // 200 connections that never send a byte.
  std::vector<UniqueFd> idle;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock);
    (void)::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    idle.push_back(std::move(sock));
  }
  // The most threads seen while the server takes the connections in (a loaded machine may take
  // a while), for a second after the count first rose.
  int most_threads = 0;
  std::optional<std::chrono::steady_clock::time_point> rose;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up &&
         (!rose || std::chrono::steady_clock::now() < *rose + std::chrono::seconds(1))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most_threads = std::max(most_threads, std::atoi(status_field(pid, "Threads").c_str()));
    if (!rose && most_threads > threads_before) rose = std::chrono::steady_clock::now();
  }
  // One thread at most per descriptor the limit leaves, never one per connection.
  EXPECT_GT(most_threads, threads_before) << "the connections reached the server";
  EXPECT_LE(most_threads, threads_before + 128);

  // The app's own requests are still answered while the idle connections stay open.
  auto tokens = tokenize(*endpoint, "Hello there, how are you today?");
  ASSERT_TRUE(tokens) << tokens.error();
  const Json schema = Json::parse(
      R"({"type":"object","properties":{"mood":{"type":"string","enum":["calm","tense"]}},"required":["mood"]})");
  LlmCallConfig config;
  config.endpoint = *endpoint;
  config.sampling.seed = 7;
  config.sampling.temperature = 0.0f;
  auto answer = call_llama("You summarise therapy sessions as JSON.",
                           "Therapist: How was your week? Client: Calmer than last week.", config,
                           schema, [](std::string_view) {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(Json::parse(answer->content, nullptr, false).contains("mood")) << answer->content;
  EXPECT_TRUE(alive(pid));
  stop_llama_server(t.app());
}

TEST(LlamaServer, AVulkanCrashSignatureHandsOverToTheCpuBuildOnce) {
  LlamaApp t;
  auto catalog = real_catalog(t);
  catalog.server = t.put_zip(
      "/server.zip",
      {{"llama-server",
        testing::slurp(std::filesystem::path(TESSARINE_PEERS_DIR) / "vulkan_crash_server.sh"),
        0755}});
  auto& state = t.start(catalog);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto ready = ensure_llama(t.app(), t.db());
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(std::filesystem::exists(cpu_fallback_marker_path(t.app())));
  auto steps = t.steps();
  EXPECT_EQ(count(steps, "ready"), 1);
  EXPECT_EQ(count(steps, "starting"), 1);
  EXPECT_EQ(count(steps, "download-cpu-fallback"), 1);
  EXPECT_EQ(
      std::filesystem::read_symlink(fmt::format("/proc/{}/exe", state.serving_pid())).filename(),
      "llama-server-cpu");

  // The tier is recorded on the fall-back too, so a tier forced afterwards is honoured.
  EXPECT_EQ(state.loaded_tier(), NotesModel::Lite);
  ASSERT_TRUE(set_config_value(t.db(), "notes_model_override", "pro"));
  auto switched = ensure_llama(t.app(), t.db());
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(state.loaded_tier(), NotesModel::Pro);
  EXPECT_EQ(
      std::filesystem::read_symlink(fmt::format("/proc/{}/exe", state.serving_pid())).filename(),
      "llama-server-cpu");  // the marker sends later launches straight to the CPU build
  stop_llama_server(t.app());
}

class StandInTest : public ::testing::Test {
 protected:
  void start(const std::string& server_script, const std::string& cpu_script,
             std::uint32_t attempts = 120,
             const std::function<void(LlamaTuning&)>& adjust = {}) {
    LlamaCatalog c;
    c.server = t_.put_zip("/server.zip", {{"llama-server", server_script, 0755}});
    c.cpu_server = t_.put_zip("/cpu.zip", {{"llama-server", cpu_script, 0755}});
    c.lite = t_.put_file("/m.gguf", "a small model");
    c.pro = c.lite;
    auto tuning = LlamaApp::quick_tuning();
    tuning.wait_attempts = attempts;
    tuning.wait_pause = std::chrono::milliseconds(100);
    tuning.listing_limit = std::chrono::milliseconds(500);
    if (adjust) adjust(tuning);
    t_.start(c, tuning);
  }
  LlamaApp t_;
};

TEST_F(StandInTest, ACrashWithoutASignatureIsReportedWithTheLogTailAndNoFallBack) {
  start(
      "#!/bin/sh\necho 'main: loading model' >&2\necho 'error: unknown model architecture' "
      ">&2\nexit 1\n",
      "#!/bin/sh\nexit 9\n");
  auto result = ensure_llama(t_.app(), t_.db());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The AI model process crashed immediately (exit code 1). This usually means the model "
            "file is corrupted or "
            "your device ran out of memory.\n\nServer log:\nmain: loading model\nerror: unknown "
            "model architecture");
  EXPECT_EQ(count(t_.steps(), "download-cpu-fallback"), 0);
  EXPECT_FALSE(std::filesystem::exists(cpu_fallback_marker_path(t_.app())));
}

TEST_F(StandInTest, AServerThatNeverAnswersFallsBackAndReportsTheFirstLogTail) {
  start("#!/bin/sh\necho 'gpu build waiting forever' >&2\nexec sleep 60\n",
        "#!/bin/sh\nexec sleep 60\n", 4);
  auto result = ensure_llama(t_.app(), t_.db());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The AI model started but never became ready after 5 minutes. Try restarting the app. "
            "If this keeps "
            "happening, delete and re-download the model in Settings.\n\nServer log:\ngpu build "
            "waiting forever");
  EXPECT_EQ(count(t_.steps(), "download-cpu-fallback"), 1);
  EXPECT_FALSE(std::filesystem::exists(cpu_fallback_marker_path(t_.app())));
  // Both children were ended.
  EXPECT_FALSE(alive(t_.app().state().get<LlamaProcess>()->serving_pid()));
}

TEST_F(StandInTest, AStoppedCallerLeavesAtOnceAndTheLoadingServerStaysForTheNext) {
  start("#!/bin/sh\nexec sleep 60\n", "#!/bin/sh\nexec sleep 60\n", 600);
  LlamaProcess& state = *t_.app().state().get<LlamaProcess>();
  std::stop_source starter_stop, waiter_stop;
  std::optional<std::expected<void, std::string>> starter, waiter;
  std::jthread a([&] { starter = ensure_llama(t_.app(), t_.db(), starter_stop.get_token()); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state.serving_pid() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(state.serving_pid(), 0) << "the server was never launched";
  const pid_t loading = state.serving_pid();
  // A second caller queues behind the start, then is stopped: it does not wait for the load.
  std::jthread b([&] { waiter = ensure_llama(t_.app(), t_.db(), waiter_stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  waiter_stop.request_stop();
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_TRUE(waiter.has_value());
  EXPECT_EQ(*waiter, std::unexpected(std::string(kCallStopped)));
  EXPECT_FALSE(starter.has_value());  // the starter was still waiting for the load

  t0 = std::chrono::steady_clock::now();
  starter_stop.request_stop();
  a.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_TRUE(starter.has_value());
  EXPECT_EQ(*starter, std::unexpected(std::string(kCallStopped)));
  // The launched server was neither ended nor forgotten: the next caller waits for it.
  EXPECT_TRUE(alive(loading));
  EXPECT_TRUE(state.stored_running());
  stop_llama_server(t_.app());
  EXPECT_FALSE(alive(loading));
}

TEST_F(StandInTest, AChangedServerBinaryIsRefusedAtLaunchAndReinstalledOnTheNextStart) {
  // Each build leaves a mark when it runs, so a refused one is seen never to have started.
  const std::string script = "#!/bin/sh\necho ran >> \"$0.ran\"\nexit 1\n";
  start(script, script);
  for (const bool cpu_build : {false, true}) {
    SCOPED_TRACE(cpu_build ? "the CPU build" : "the GPU build");
    ASSERT_TRUE(ensure_llama_server(t_.app(), t_.db()));
    ASSERT_TRUE(install_cpu_fallback(t_.app(), t_.db()));
    const auto executable = cpu_build ? cpu_server_path(t_.app()) : server_path(t_.app());
    const auto side = llama_dir(t_.app()) /
                      (cpu_build ? "llama-server-cpu.sha256" : "llama-server.sha256");
    ASSERT_TRUE(check_server_executable(t_.app(), cpu_build));
    // The same length, one byte changed: the side file still holds the pin.
    std::string bytes = testing::slurp(executable);
    bytes[bytes.size() - 2] = '2';
    ASSERT_TRUE(write_file_bytes(executable, bytes));
    ASSERT_TRUE(std::filesystem::exists(side));
    if (cpu_build) {
      ASSERT_TRUE(write_file_bytes(cpu_fallback_marker_path(t_.app()), ""));
    }

    auto refused = ensure_llama(t_.app(), t_.db());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kServerRefusedMessage);
    EXPECT_FALSE(std::filesystem::exists(executable.string() + ".ran"));
    EXPECT_FALSE(std::filesystem::exists(side));

    // The next start installs the pinned build again and runs it.
    auto again = ensure_llama(t_.app(), t_.db());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error(), kServerRefusedMessage);
    EXPECT_TRUE(check_server_executable(t_.app(), cpu_build));
    EXPECT_TRUE(std::filesystem::exists(executable.string() + ".ran"));
  }
}

// The server keeps the threads it starts with for its life. One started for a note counts this
// process's running transcription as taken; one a recording's start brings up leaves it out,
// for that transcription ends at Stop, before the note the server is started for.
TEST_F(StandInTest, AServerARecordingStartsLeavesThisProcesssOwnWorkOutOfItsThreads) {
  const std::string script = "#!/bin/sh\necho \"$@\" >> \"$0.args\"\nexit 1\n";
  std::mutex mutex;
  std::vector<BusyCount> asked;
  start(script, script, 120, [&](LlamaTuning& tuning) {
    tuning.max_threads = 8;
    tuning.total_memory = [] { return std::uint64_t{16} << 30; };
    // Seven threads' worth of cores free of other programs; this process keeps three busy.
    tuning.free_threads = [&](BusyCount counted) {
      std::lock_guard lock(mutex);
      asked.push_back(counted);
      return EngineThreads{counted == BusyCount::OthersOnly ? 7 : 4, 7, 0.0};
    };
  });
  // The server never takes every core of the machine, whatever is free.
  const std::uint32_t cores = physical_core_count().value_or(4);
  const auto capped = [&](std::uint32_t free) {
    return std::to_string(std::min(cores > 1 ? cores - 1 : 1u, free));
  };
  const auto args_file = server_path(t_.app()).string() + ".args";
  // The thread counts of the server's starts so far (its device listing is no start).
  const auto started_threads = [&] {
    std::vector<std::string> out;
    std::istringstream lines(std::filesystem::exists(args_file) ? testing::slurp(args_file) : "");
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("--threads ");
      if (at == std::string::npos) continue;
      out.push_back(line.substr(at + 10, line.find(' ', at + 10) - at - 10));
    }
    return out;
  };
  const auto threads_of_start = [&](std::size_t n) {
    const auto all = started_threads();
    return n < all.size() ? all[n] : "no start " + std::to_string(n);
  };

  prewarm_notes_model(t_.app());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (started_threads().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(threads_of_start(0), capped(7));
  ASSERT_FALSE(ensure_llama(t_.app(), t_.db()));  // the stand-in exits at once
  EXPECT_EQ(threads_of_start(1), capped(4));
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, (std::vector<BusyCount>{BusyCount::OthersOnly, BusyCount::ThisProcessToo}));
}

TEST_F(StandInTest, AHungDeviceListingCountsAsNoDevicesAndIsNotRepeated) {
  start("#!/bin/sh\nexec sleep 30\n", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(ensure_llama_server(t_.app(), t_.db()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cached_vulkan_devices(t_.app()));
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cached_vulkan_devices(t_.app()));
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_LT(t1 - t0, std::chrono::seconds(10));        // the 30-s listing was cut at its limit
  EXPECT_LT(t2 - t1, std::chrono::milliseconds(400));  // and the empty answer is kept for the run
}

TEST(LlamaHealth, APortHeldByAnotherProgramIsNeverTalkedTo) {
  testing::TestApp t;
  auto state = std::make_shared<LlamaProcess>();
  t.app().state().manage(state);
  testing::HttpPeer other("GET", "/health", 200);
  EXPECT_FALSE(probe_llama_health(t.app()));  // no launch yet: nothing is sent

  auto stranger = ChildProcess::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, false});
  ASSERT_TRUE(stranger);
  state->set_endpoint(static_cast<std::uint16_t>(other.port()), "k", stranger->pid());
  EXPECT_FALSE(probe_llama_health(t.app()));
  EXPECT_TRUE(other.received().empty());

  // The same port held by the process that really listens on it is probed.
  state->set_endpoint(static_cast<std::uint16_t>(other.port()), "k", ::getpid());
  EXPECT_TRUE(probe_llama_health(t.app()));
  EXPECT_EQ(other.received().size(), 1u);
}

TEST(LlamaStray, OnlyTheServerThisAppRecordedIsEnded) {
  LlamaApp t;
  t.start({});
  const auto dir = llama_dir(t.app());
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/bin/sleep", dir / "llama-server");
  testing::TempDir elsewhere;
  std::filesystem::copy_file("/bin/sleep", elsewhere.path() / "llama-server");

  auto record = [&](const ChildProcess& c, const std::filesystem::path& exe) {
    const std::string stat = testing::slurp(fmt::format("/proc/{}/stat", c.pid()));
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f, started;
    for (int i = 3; i <= 22 && fields >> f; ++i) started = f;
    ASSERT_TRUE(write_file_bytes(dir / "llama-server.pid",
                                 fmt::format("{}\n{}\n{}\n", c.pid(), started, exe.string())));
  };
  auto foreign =
      ChildProcess::spawn({elsewhere.path() / "llama-server", {"30"}, {}, std::nullopt, false});
  ASSERT_TRUE(foreign);
  record(*foreign, elsewhere.path() / "llama-server");  // a record that points outside our folder
  kill_stray_llama_servers(t.app());
  EXPECT_TRUE(foreign->running());

  auto ours = ChildProcess::spawn({dir / "llama-server", {"30"}, {}, std::nullopt, false});
  ASSERT_TRUE(ours);
  ASSERT_TRUE(write_file_bytes(
      dir / "llama-server.pid",
      fmt::format("{}\n{}\n{}\n", ours->pid(), "1", (dir / "llama-server").string())));
  kill_stray_llama_servers(
      t.app());  // the start time differs: the pid may name another process now
  EXPECT_TRUE(ours->running());

  record(*ours, std::filesystem::weakly_canonical(dir / "llama-server"));
  kill_stray_llama_servers(t.app());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ours->running());
  EXPECT_TRUE(foreign->running());
}

TEST(LlamaLogTail, TheLastTenNonBlankLinesOrNothing) {
  LlamaApp t;
  t.start({});
  const auto log = llama_dir(t.app()) / "llama-server.log";
  std::filesystem::create_directories(log.parent_path());
  EXPECT_EQ(llama_log_tail(t.app(), 10), "");
  std::string text;
  for (int i = 1; i <= 25; ++i) text += fmt::format("line {}\n\n   \n", i);
  ASSERT_TRUE(write_file_bytes(log, text));
  std::string expected = "\n\nServer log:\n";
  for (int i = 16; i <= 25; ++i) expected += fmt::format("line {}{}", i, i < 25 ? "\n" : "");
  EXPECT_EQ(llama_log_tail(t.app(), 10), expected);
  for (const char* bad : {"", "  \n\t\n", "bad \xff byte\n"}) {
    ASSERT_TRUE(write_file_bytes(log, bad));
    EXPECT_EQ(llama_log_tail(t.app(), 10), "");
  }
}

TEST(GpuPreference, ResetRemovesTheMarkerAndIsQuietWithoutOne) {
  LlamaApp t;
  t.start({});
  EXPECT_EQ(t.test().call("cmd_reset_gpu_preference").value, nullptr);
  std::filesystem::create_directories(llama_dir(t.app()));
  ASSERT_TRUE(write_file_bytes(cpu_fallback_marker_path(t.app()), ""));
  EXPECT_EQ(t.test().call("cmd_reset_gpu_preference").value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(cpu_fallback_marker_path(t.app())));
}

}  // namespace
}  // namespace tess
