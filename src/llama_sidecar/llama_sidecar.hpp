// The language-model server: GPU detection, the notes tier, the installation of the server
// build and the notes model, the launch, supervision and CPU fall-back of the `llama-server`
// child, and the HTTP client that talks to it on the loopback address.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/download.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "domain/notes_model.hpp"
#include "platform/machine.hpp"
#include "util/cpu.hpp"
#include "util/tuning.hpp"
#include "util/util.hpp"

namespace tess {

class AppDb;

inline constexpr std::string_view kLlamaTarget = "app_lib::llama_sidecar";

// ---------------------------------------------------------------------------------------------
// GPU detection

struct VulkanDevice {
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t total_mib = 0;

  // VulkanDevice { index: 0, name: "…", total_mib: 12288 }
  std::string debug() const;
  bool operator==(const VulkanDevice&) const = default;
};

enum class GpuClass { Dgpu, Igpu, None, Unknown };
std::string_view gpu_class_text(GpuClass c);
GpuClass gpu_class_of(const std::optional<VulkanDevice>& device);

std::optional<VulkanDevice> parse_vulkan_device_line(std::string_view line);
std::vector<VulkanDevice> parse_vulkan_devices(std::string_view text);
// The device with the greatest (rank, memory); the later one among equals.
std::optional<VulkanDevice> select_vulkan_device(const std::vector<VulkanDevice>& devices);

// ---------------------------------------------------------------------------------------------
// Notes tier

enum class NotesModelOverride { Auto, Lite, Pro };
enum class NotesTierSource { Floor, Override, Persisted, KeptInstalled, Policy, Provisional };

std::string_view notes_model_word(NotesModel m);     // "lite" / "pro"
std::string_view notes_model_display(NotesModel m);  // "Lite" / "Pro"
std::string_view override_word(NotesModelOverride o);
std::string_view override_display(NotesModelOverride o);
std::string_view tier_source_text(NotesTierSource s);
std::optional<NotesModel> parse_notes_model(std::string_view word);

inline constexpr std::uint64_t kMemoryFloorBytes = 5ull << 30;
inline constexpr std::uint64_t kProMemoryBytes = 8ull << 30;
inline constexpr std::uint64_t kProMinVramMib = 5120;

struct NotesTierInputs {
  std::optional<std::uint64_t> vram_mib;
  GpuClass gpu_class = GpuClass::None;
  std::uint64_t total_ram_bytes = 0;
  bool server_exists = false;
  bool pro_model_exists = false;
  bool lite_model_exists = false;
  NotesModelOverride override_tier = NotesModelOverride::Auto;
  std::optional<NotesModel> persisted;
};

struct NotesTierDecision {
  std::string source;
  std::optional<NotesModel> tier;
  std::optional<NotesModel> persist;
  NotesTierSource kind = NotesTierSource::Floor;
  bool operator==(const NotesTierDecision&) const = default;
};

NotesTierDecision decide_notes_tier(const NotesTierInputs& inputs);
NotesModelOverride read_notes_model_override(AppDb& db);
NotesTierInputs probe_notes_tier_inputs(AppHandle& app, AppDb& db);
// Probes, decides, stores the tier to remember and logs. Never fails.
NotesTierDecision resolve_notes_tier(AppHandle& app, AppDb& db);

// "Not enough memory to run the Note Generation AI Model. …"
std::string memory_minimum_message(std::uint64_t total_bytes);

// ---------------------------------------------------------------------------------------------
// Launch

struct LlamaServerArgs {
  std::string model_path;
  std::uint16_t port = 0;
  std::uint32_t ctx_size = 0;
  std::uint32_t batch_size = 0;
  std::uint32_t threads = 0;
  std::uint32_t gpu_layers = 0;
  std::uint32_t reasoning_budget = 256;
  bool flash_attn = true;
  std::optional<std::uint32_t> ubatch_size;
  std::optional<std::string> device;
  NotesModel tier = NotesModel::Lite;
  // Lite's compact cache (keys q8_0, values q4_0 under flash attention) saves a GPU's memory;
  // on the processor its arithmetic is the slow path, so a launch that computes there keeps the
  // cache at f16.
  bool compact_cache = true;
};

std::vector<std::string> build_llama_server_args(const LlamaServerArgs& args);

// What the launch is worked out from: the machine, the build, the tier and three tuning switches
// (absent when unset).
struct LaunchInputs {
  bool cpu_build = false;
  NotesModel tier = NotesModel::Lite;
  std::string model_path;
  std::uint16_t port = 0;
  std::uint64_t total_ram_bytes = 0;
  std::optional<std::uint32_t> physical_cores;
  std::uint32_t max_threads = 8;
  std::optional<VulkanDevice> device;  // the selected device when it is already known
  // The device listing ran and found none: the server computes on the processor.
  bool no_gpu_found = false;
  std::optional<AskedUbatch> ubatch;
  std::optional<std::uint32_t> reasoning_budget;
  // The flags of the integrated-GPU ladder that stay on.
  std::vector<std::string> ladder_enabled;
};

struct LogLine {
  log::Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

struct LaunchPlan {
  LlamaServerArgs args;
  // Set in the child's environment on top of the application's own.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<LogLine> log_lines;
  // OMP_WAIT_POLICY=PASSIVE for the child, whatever the device: waiting threads sleep at once.
  // The runtime's own spin is faster on idle cores but stalled the server on busy ones.
  bool passive_wait = true;
};

LaunchPlan plan_llama_launch(const LaunchInputs& inputs);
// The context size the server is launched with for a tier.
std::uint32_t tier_context_size(NotesModel tier);

// ---------------------------------------------------------------------------------------------
// Child processes

// A child started by this process (the model server, or its build for a device listing). It is
// ended (and reaped) when the object goes away. It starts confined: an environment of only what
// the server reads (its key, OMP_*, GGML_*, LANG, LC_ALL, PATH; `extra_env` is held to the same
// names), no descriptor but its standard three, no core file, a bounded number of descriptors,
// and no way to gain privileges.
class ChildProcess {
 public:
  struct Spec {
    std::filesystem::path executable;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::optional<std::filesystem::path> stderr_file;  // truncated; /dev/null when absent
    bool capture_output =
        false;  // standard output and error into one pipe (read by run_and_capture)
  };

  static std::expected<ChildProcess, std::string> spawn(const Spec& spec);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& executable() const { return executable_; }
  // The exit code once it has ended (128 + the signal for a signal), without waiting.
  std::optional<int> try_exit_code();
  bool running() { return !try_exit_code().has_value(); }
  // Forced termination and the wait for the end.
  void kill_and_wait();
  int output_fd() const { return output_fd_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::filesystem::path executable_;
  std::optional<int> exit_code_;
  int output_fd_ = -1;
};

// Runs a program to its end or until the limit, with its output and error collected.
struct CapturedRun {
  std::string output;
  bool timed_out = false;
};
std::expected<CapturedRun, std::string> run_and_capture(const std::filesystem::path& executable,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds limit);

// Whether process `pid` holds the listening TCP socket of 127.0.0.1:port.
bool process_listens_on(pid_t pid, std::uint16_t port);

// ---------------------------------------------------------------------------------------------
// What is downloaded: the path under the download host and the pinned digest of each file.

struct LlamaArtifact {
  std::string path;
  std::string pin;
  // The digest of the `llama-server` executable the download installs, checked before every
  // run of it; empty when the download is the bare executable itself (then `pin` is it).
  std::string executable_pin = {};

  const std::string& installed_pin() const { return executable_pin.empty() ? pin : executable_pin; }
};

struct LlamaCatalog {
  LlamaArtifact server;      // the GPU build's archive
  LlamaArtifact cpu_server;  // the CPU-only build's archive
  LlamaArtifact lite;        // the notes models
  LlamaArtifact pro;
};

LlamaCatalog default_llama_catalog();


// ---------------------------------------------------------------------------------------------
// The server's shared state

struct LlamaTuning {
  std::uint32_t max_threads = 8;
  std::uint32_t wait_attempts = 300;
  std::chrono::milliseconds wait_pause{1000};
  std::chrono::milliseconds listing_limit{15000};
  DownloadTuning download;
  // Reads the total physical memory; the machine's own unless a test sets it.
  std::function<std::uint64_t()> total_memory;
  // The threads free as a server starts (`engine_threads_now`) unless a test sets it.
  std::function<EngineThreads(BusyCount)> free_threads;
  // Where the server's folders lie relative to; the app-data folder when empty.
  std::optional<std::filesystem::path> data_dir;
};

// The speed this machine's server was measured at, from the timings of earlier requests.
struct ServerSpeed {
  double prompt_tps = 0;      // prompt tokens evaluated per second
  double generation_tps = 0;  // answer tokens written per second
  double note_answer_tokens = 0;     // the answer of a note call
  double extract_answer_tokens = 0;  // the facts of one chunk of a long session
  bool operator==(const ServerSpeed&) const = default;
};

class LlamaProcess {
 public:
  explicit LlamaProcess(LlamaCatalog catalog = default_llama_catalog(), LlamaTuning tuning = {});
  ~LlamaProcess();
  LlamaProcess(const LlamaProcess&) = delete;
  LlamaProcess& operator=(const LlamaProcess&) = delete;

  const LlamaCatalog& catalog() const { return catalog_; }
  const LlamaTuning& tuning() const { return tuning_; }

  // The port and key of the server being launched or running; port 0 before the first launch.
  std::uint16_t port() const { return port_.load(); }
  std::string api_key();
  pid_t serving_pid() const { return serving_pid_.load(); }
  std::optional<NotesModel> loaded_tier();

  // Internal to the module; public so its parts can reach them.
  void set_endpoint(std::uint16_t port, std::string key, pid_t pid);
  void set_loaded_tier(std::optional<NotesModel> tier);
  // Stores a ready child, ending one stored before.
  void store(ChildProcess child);
  std::optional<ChildProcess> take();
  // Whether a stored child exists that has not exited.
  bool stored_running();

  // Once the application stops, no launch starts and no wait goes on.
  void begin_stop() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }

  std::timed_mutex& start_lock() { return start_lock_; }
  std::timed_mutex& install_lock() { return install_lock_; }

  // The measured speed, once a request has been timed in this process (or read back).
  std::optional<ServerSpeed> measured_speed();
  void set_measured_speed(ServerSpeed speed);

  // The head of a session's note prompt that a warm request left in the server's one slot, and
  // the tokens it holds there. It stands only while no other chat request has been sent since
  // (`chat` is `chat_requests_sent()` just after the warm's) and the server is the same.
  struct HeldPrompt {
    std::string session_id;
    std::string system;
    std::string user_head;
    std::uint64_t tokens = 0;
    std::uint64_t chat = 0;
  };
  std::optional<HeldPrompt> held_prompt();
  void set_held_prompt(std::optional<HeldPrompt> held);

  // The selected device of this run, once the listing has run.
  std::optional<std::optional<VulkanDevice>> cached_device();
  std::optional<VulkanDevice> fill_device_once(
      const std::function<std::optional<VulkanDevice>()>& list);

 private:
  LlamaCatalog catalog_;
  LlamaTuning tuning_;
  Guarded<std::optional<ChildProcess>> child_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<pid_t> serving_pid_{0};
  std::mutex key_mutex_;
  std::string key_;
  std::mutex tier_mutex_;
  std::optional<NotesModel> loaded_tier_;
  std::optional<ServerSpeed> speed_;  // under tier_mutex_
  std::optional<HeldPrompt> held_;    // under tier_mutex_
  std::timed_mutex start_lock_;
  std::timed_mutex install_lock_;
  std::once_flag device_once_;
  std::atomic<bool> device_filled_{false};
  std::atomic<bool> stopping_{false};
  std::optional<VulkanDevice> device_;
};

// The registered state, or an error text when none is registered.
std::expected<LlamaProcess*, std::string> llama_state(AppHandle& app);

// Folders and files.
std::filesystem::path llama_data_dir(AppHandle& app);
std::filesystem::path llama_dir(AppHandle& app);
std::filesystem::path models_dir(AppHandle& app);
std::filesystem::path notes_model_path(AppHandle& app, NotesModel tier);
std::filesystem::path server_path(AppHandle& app);
std::filesystem::path cpu_server_path(AppHandle& app);
std::filesystem::path cpu_fallback_marker_path(AppHandle& app);
bool llama_server_exists(AppHandle& app);
bool has_llama_model(AppHandle& app);

// GPU detection through the installed server's device listing, once per run.
std::optional<VulkanDevice> cached_vulkan_devices(AppHandle& app);
std::optional<VulkanDevice> enumerate_vulkan_devices(AppHandle& app);

// Installation.
bool llama_server_verified(AppHandle& app);
bool cpu_server_verified(AppHandle& app);
// Before every run of a server build: its executable must hash to the catalogue's pin. The
// answer on a mismatch says why, with the path and the digests, for the log.
std::expected<void, std::string> check_server_executable(AppHandle& app, bool cpu_build);
// What a launch that refuses the installed build tells the user. Its side file is removed, so
// the next start installs a verified copy.
inline constexpr std::string_view kServerRefusedMessage =
    "The AI engine on this device did not pass its integrity check, so it was not started. Try "
    "again to download a fresh copy.";
bool notes_model_verified(AppHandle& app, NotesModel tier);
// Each takes the install lock with a stop-aware wait and hands `stop` to its download: a
// stopped caller fails with kCallStopped and leaves the partial file for a later resume.
std::expected<void, std::string> ensure_llama_server(AppHandle& app, AppDb& db,
                                                     std::stop_token stop = {});
std::expected<void, std::string> ensure_notes_model(AppHandle& app, AppDb& db, NotesModel tier,
                                                    std::stop_token stop = {});
std::expected<void, std::string> install_cpu_fallback(AppHandle& app, AppDb& db,
                                                      std::stop_token stop = {});
std::expected<void, std::string> flatten_llama_build_dir(const std::filesystem::path& folder);

// Supervision.
std::expected<std::uint16_t, std::string> pick_free_port();
bool probe_llama_health(AppHandle& app);
std::string llama_log_tail(AppHandle& app, std::size_t n);
void kill_stray_llama_servers(AppHandle& app);
std::expected<ChildProcess, std::string> spawn_llama_server(AppHandle& app, bool cpu_build,
                                                            NotesModel tier, BusyCount counted);
enum class LlamaWaitKind { Ready, Exited, TimedOut, Stopped };
struct LlamaWaitOutcome {
  LlamaWaitKind kind;
  int exit_code = 0;
};
LlamaWaitOutcome wait_llama_ready(AppHandle& app, ChildProcess& child, std::uint32_t max_attempts,
                                  std::stop_token stop = {});
// The server healthy, started or waited for. A stop requested by the caller ends its wait (for
// another caller's start, or for a load) with kCallStopped; a server it launched keeps loading
// for the next caller. A server it starts takes the threads that are free then; `counted` says
// whether this process's own running work counts as taken (the default), or ends before the
// server's work begins and so is left out.
std::expected<void, std::string> ensure_llama(AppHandle& app, AppDb& db,
                                              std::stop_token stop = {},
                                              BusyCount counted = BusyCount::ThisProcessToo);
void stop_llama_server(AppHandle& app);
// Whether the lower-cased log tail or the exit code says the GPU build cannot run here.
bool is_vulkan_failure(std::string_view tail, int exit_code);

// The pre-warm at a recording's start: the server started in the background, so that the first
// note finds the model loaded. `once_ready`, when given, runs in the same task once the server
// answers, with the task's stop.
void prewarm_notes_model(AppHandle& app,
                         std::function<void(std::stop_token)> once_ready = {});

// ---------------------------------------------------------------------------------------------
// The HTTP client of the server

struct LlamaEndpoint {
  std::string base_url;  // "http://127.0.0.1:{port}"
  std::string api_key;   // sent as a bearer token on every request
};

// The running server's address and key, or nothing before the first launch.
std::optional<LlamaEndpoint> llama_endpoint(AppHandle& app);

// GET /health: true for a 2xx status within 5 s. The key, when given, goes along like on every
// other request.
bool probe_health(const std::string& base_url, const std::string& api_key = {});

std::expected<std::size_t, std::string> tokenize(const LlamaEndpoint& endpoint,
                                                 std::string_view text);

struct SamplingParams {
  std::optional<std::int64_t> seed;
  std::optional<float> temperature;
  bool cache_prompt = true;
};
// The sampling that the tuning switches ask for; the server's own where they are unset.
SamplingParams sampling_params_from_env();
void request_sampling_params(const SamplingParams& sampling, Json& body);
Json build_response_format(bool use_json_schema, const Json& schema);

inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::size_t kMaxContentBytes = 256000;
inline constexpr std::uint32_t kNoteMaxTokens = 6000;
inline constexpr std::uint32_t kExtractMaxTokens = 1500;

struct LlmCallConfig {
  SamplingParams sampling;
  LlamaEndpoint endpoint;
  bool use_json_schema = true;
  std::optional<bool> thinking;
  std::chrono::seconds idle_limit{90};
  // The wait for the response head: the server evaluates the whole prompt before it answers.
  std::chrono::milliseconds head_limit{std::chrono::seconds(1800)};
  // The connection to the server (extraction calls).
  std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds tokenize_limit{std::chrono::seconds(60)};
  std::size_t max_content_bytes = kMaxContentBytes;
  std::size_t max_line_bytes = kMaxLineBytes;
  std::uint32_t note_max_tokens = kNoteMaxTokens;        // the answer of a note call
  std::uint32_t extract_max_tokens = kExtractMaxTokens;  // the facts of one chunk
  // A stop requested here aborts the call in flight; the call then answers kCallStopped.
  std::stop_token stop;
  // When set, each chat call writes here whether the server refused it as not fitting its
  // context (HTTP 400), so that a caller can choose smaller requests without reading the
  // sentence the refusal is told with.
  bool* refused_as_too_long = nullptr;
};

// The error text of a call that was stopped by its caller; never shown to the user.
inline constexpr std::string_view kCallStopped = "The model call was stopped.";
// The error text of a call the server refused (HTTP 400): the request did not fit its context.
inline constexpr std::string_view kSessionTooLong =
    "This session is too long for the AI model to process. Please contact support — retrying "
    "won't help for this session.";

struct LlamaTimings {
  double prompt_n = 0, prompt_per_second = 0, predicted_n = 0, predicted_per_second = 0,
         cache_n = 0, prompt_ms = 0, predicted_ms = 0;
};

struct ChatStreamOutcome {
  std::optional<LlamaTimings> timings;
  std::string content;
  std::optional<std::string> finish_reason;
  std::uint64_t reasoning_chars = 0;
};

using TokenCallback = std::function<void(std::string_view)>;

// One line of the stream; true when the answer is complete.
bool parse_sse_chat_chunk(std::string_view line, const TokenCallback& on_token,
                          ChatStreamOutcome& outcome);

// The framing of the streamed body: bytes in, lines out to the parser, within the limits.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(TokenCallback on_token, std::size_t max_content = kMaxContentBytes,
                            std::size_t max_line = kMaxLineBytes)
      : on_token_(std::move(on_token)), max_content_(max_content), max_line_(max_line) {}
  // True once the answer is complete; an error text when it grew past the limit.
  std::expected<bool, std::string> feed(std::string_view piece);
  // The end of the body: the unterminated last line is parsed too.
  ChatStreamOutcome finish();
  const ChatStreamOutcome& outcome() const { return outcome_; }

 private:
  TokenCallback on_token_;
  std::size_t max_content_;
  std::size_t max_line_;
  ChatStreamOutcome outcome_;
  std::string line_;
  bool done_ = false;
};

Json build_chat_request(std::string_view system_prompt, std::string_view user_prompt,
                        const LlmCallConfig& config, const Json& schema);

std::expected<ChatStreamOutcome, std::string> call_llama(std::string_view system_prompt,
                                                         std::string_view user_prompt,
                                                         const LlmCallConfig& config,
                                                         const Json& schema,
                                                         const TokenCallback& on_token);

// A look at an answer that holds a JSON object: why it is no usable note (for the log, without
// note text), or nothing when it is one. Called once for every such answer, in order.
using AnswerCheck = std::function<std::optional<std::string>(std::string_view content)>;

// The call of a whole note: the answer is retried once, at once, when it held no JSON object or
// `check` found it unusable, and one statistics record per attempt is appended to `stats` under
// the stage name; `on_attempt` hears each attempt's number (0, then 1) as it begins. The answer
// text, or the failure text of the call.
std::expected<std::string, std::string> call_llama_with_retry(
    std::string_view system_prompt, std::string_view user_prompt, const LlmCallConfig& config,
    const Json& schema, const TokenCallback& on_token, std::string_view stage,
    std::vector<NoteGenStats>& stats, const AnswerCheck& check = {},
    const std::function<void(int attempt)>& on_attempt = {});

// Chat requests sent to a server by this process so far: the server's one slot keeps the prompt
// of the last one.
std::uint64_t chat_requests_sent();

// A request that only has the server evaluate a prompt and keep it in its cache (one token
// answered, nothing streamed): a later request that begins with the same messages starts from it.
std::expected<ChatStreamOutcome, std::string> call_llama_prefill(std::string_view system_prompt,
                                                                 std::string_view user_prompt,
                                                                 const LlmCallConfig& config);

// A free-text call (fact extraction, case overview): no response format, the answer trimmed,
// nothing streamed to the interface.
std::expected<ChatStreamOutcome, std::string> call_llama_extract(const LlmCallConfig& config,
                                                                 std::string_view system_prompt,
                                                                 std::string_view user_prompt,
                                                                 std::uint32_t max_tokens);

// A free-text answer streamed to `on_token` as it is written (treatment-plan suggestions): the
// two messages with the sampling of the other calls and a token bound, read within the limits
// and with the failure texts of the note stream; the answer is not trimmed.
std::expected<ChatStreamOutcome, std::string> call_llama_streamed_text(
    const LlmCallConfig& config, std::string_view system_prompt, std::string_view user_prompt,
    std::uint32_t max_tokens, const TokenCallback& on_token);

// A statistics record of one finished call: the server's counters, the wall time and the
// request's settings.
NoteGenStats call_stats(std::string_view stage, const ChatStreamOutcome& outcome,
                        std::uint64_t wall_ms, std::uint32_t max_tokens,
                        const LlmCallConfig& config);

// Token count with the configuration's address, limit and stop.
std::expected<std::size_t, std::string> tokenize(const LlmCallConfig& config,
                                                 std::string_view text);

// The context the running server gives one request: its slot's context and the model's training
// context, each absent when the server did not say.
struct ServedContext {
  std::optional<std::uint64_t> slot;
  std::optional<std::uint64_t> train;
  // The smaller of the two that are known.
  std::optional<std::uint64_t> tokens() const;
};
// Read from the server's properties and model list with the configuration's address, limit and
// stop; what cannot be read stays absent.
ServedContext served_context(const LlmCallConfig& config);

// cmd_ensure_llama, cmd_reset_gpu_preference, cmd_llama_model_status, cmd_needs_model_update,
// cmd_get_notes_model_status, cmd_download_llama_model.
std::vector<CommandSpec> llama_commands();

}  // namespace tess
