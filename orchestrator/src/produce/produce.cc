#include "produce/produce.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <set>
#include <variant>

#include "base/durable_write.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "produce/bandwidth.h"
#include "executor/plan_host_client.h"
#include "job_control/interrupt_watcher.h"
#include "plan/plan_stream.h"
#include "run/run_result.h"
#include "run/wardel_run.h"
#include "supervisor/supervisor.h"

namespace drovar {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_drovar::produce");

struct Batch {
  std::string batch_id;
  std::vector<TrajectoryProductionRun> runs;
};

bool is_manifest_path(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".json";
}

Batch read_manifest(const ProduceArgs& args) {
  if (!args.planner_args.empty()) throw Error("JSON manifests do not accept planner arguments");
  const std::string shown = args.planner.string();
  std::string text =
      with_context("read production manifest " + shown, [&] { return read_file(args.planner); });
  BatchProductionManifest manifest = with_context("parse production manifest " + shown, [&] {
    return BatchProductionManifest::from_json(parse_ordered_json(text));
  });
  check_manifest(manifest);
  return Batch{args.batch_id.value_or(manifest.batch_id), std::move(manifest.runs)};
}

// The whole planner is read before any Run starts: a bad item found halfway
// would otherwise leave workspaces behind that block running the batch again.
asio::awaitable<Batch> read_planner(const ProduceArgs& args, const CancelToken& job) {
  Batch batch;
  batch.batch_id = args.batch_id.value_or(args.planner.stem().string());
  if (batch.batch_id.empty()) batch.batch_id = "production";
  PlanStream stream =
      PlanStream::start(co_await asio::this_coro::executor,
                        PlanSource{args.planner, args.python.string(), args.planner_args});
  for (;;) {
    auto raced = co_await (stream.next() || job.wait());
    if (raced.index() == 1) throw Error("produce interrupted while the planner ran");
    std::optional<PlanStream::Item>& item = std::get<0>(raced);
    if (!item) break;
    if (auto* error = std::get_if<Error>(&*item)) throw *error;
    batch.runs.push_back(with_context("planner item is not a valid trajectory production Run", [&] {
      return TrajectoryProductionRun::from_json(std::get<OrderedJson>(*item));
    }));
  }
  if (batch.runs.empty()) throw Error("production planner must emit at least one Run");
  co_return batch;
}

// Loopback addresses for the gateways of a batch's Runs, found by binding
// 127.0.0.1:0 and releasing the port before the supervisor binds it. The
// kernel may hand a released port out again at once, so the ports of Runs in
// flight are remembered and not given twice. Another program can still take
// one in between; the supervisor then reports that Run as failed.
class LoopbackPorts : public std::enable_shared_from_this<LoopbackPorts> {
 public:
  // Two ports for one Run, given back when it is dropped.
  struct Lease {
    std::string admin;    // "127.0.0.1:PORT"
    std::string overlay;  // "127.0.0.1:PORT"
    std::shared_ptr<void> release;
  };

  Lease pick_two(const asio::any_io_executor& ex) {
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
    std::vector<std::uint16_t> fresh;
    // Every port stays bound until both are found, so the two differ.
    while (fresh.size() < 2) {
      if (held.size() > 64) throw Error("no free loopback port for the capture gateway");
      auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ex);
      boost::system::error_code ec;
      asio::ip::tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
      acceptor->open(any_port.protocol(), ec);
      if (!ec) acceptor->bind(any_port, ec);
      if (ec) throw Error("find a free loopback port for the capture gateway: " + ec.message());
      std::uint16_t port = acceptor->local_endpoint().port();
      held.push_back(std::move(acceptor));
      if (in_use_.insert(port).second) fresh.push_back(port);
    }
    auto self = shared_from_this();
    auto release = std::shared_ptr<void>(nullptr, [self, fresh](void*) {
      for (std::uint16_t port : fresh) self->in_use_.erase(port);
    });
    return Lease{"127.0.0.1:" + std::to_string(fresh[0]), "127.0.0.1:" + std::to_string(fresh[1]),
                 std::move(release)};
  }

 private:
  std::set<std::uint16_t> in_use_;
};

void check_workspace_free(const fs::path& workspace, const std::string& run_id) {
  std::error_code ec;
  fs::file_type type = fs::symlink_status(workspace, ec).type();
  if (type == fs::file_type::not_found) return;
  if (ec) {
    // Not "exists": the path itself is the trouble (too long, a parent not
    // searchable), and the user must hear which.
    throw Error("production workspace for " + run_id + " cannot be used: " + workspace.string() +
                ": " + ec.message());
  }
  throw Error("production workspace already exists for " + run_id + ": " + workspace.string());
}

// Every id names a directory the output root's file system can create: its
// own limit on a name may be below the usual one.
void check_workspace_names(const fs::path& output_root,
                           const std::vector<TrajectoryProductionRun>& runs) {
  long limit = ::pathconf(output_root.c_str(), _PC_NAME_MAX);
  if (limit <= 0) return;  // no limit, or none known: creating the workspace will say
  for (const auto& run : runs) {
    if (auto problem = workspace_name_problem(run.id, static_cast<std::size_t>(limit))) {
      throw Error(*problem + " on the file system of " + output_root.string());
    }
  }
}

struct ProductionContext {
  std::string batch_id;
  fs::path output_root;  // absolute
  fs::path wardel_binary;
  bool capture = true;
  // Gives each Run a token of its own, retired when the Run ended. Outlives
  // every Run of the batch.
  SupervisorHandle* supervisor = nullptr;
  CancelToken job;
  // Shared by the batch's Runs, which all run on one strand.
  std::shared_ptr<LoopbackPorts> ports = std::make_shared<LoopbackPorts>();
};

asio::awaitable<ProductionRunOutcome> execute_production_run(ProductionContext context,
                                                             TrajectoryProductionRun run) {
  auto ex = co_await asio::this_coro::executor;
  fs::path workspace = context.output_root / run.id;
  check_workspace_free(workspace, run.id);
  check_stage_run_id(run.id);

  std::vector<std::string> extra;
  LoopbackPorts::Lease ports;  // held until the Run ended
  if (context.capture) {
    ports = context.ports->pick_two(ex);
    extra = {"--gateway-mode",         "capture",   "--gateway-level",     "dialogue",
             "--gateway-admin-listen", ports.admin, "--overlaynet-listen", ports.overlay};
  }
  TempDir control = with_context("create Wardel control directory",
                                 [] { return TempDir::create("tressel-wardel-client-"); });
  // The RunSpec stays in the workspace: the token in it is the Run's own and
  // is refused once the Run ended.
  RunSpec spec = build_production_run_spec(run, context.batch_id,
                                           context.supervisor->bootstrap_for_run(run.id));
  std::shared_ptr<void> retire(nullptr, [supervisor = context.supervisor, id = run.id](void*) {
    supervisor->retire_run(id);
  });
  fs::path spec_path = control.path() / "run-spec.json";
  write_file_atomic(spec_path, to_pretty(spec.to_json()), {.mode = 0600});
  WardelRun wardel{context.wardel_binary, std::move(extra), spec_path,
                   control.path() / "run-result.json", workspace};
  RunResult result = co_await run_wardel(ex, wardel, context.job);

  ProductionRunOutcome outcome;
  outcome.run_id = result.run_id;
  outcome.task_id = run.id;
  outcome.workspace = workspace.string();
  outcome.state = run_state_name(result.state);
  outcome.exit_code = result.exit_code;
  if (result.failure) outcome.failure = result.failure->message;
  co_return outcome;
}

// How one Run ended: its outcome, or why it produced none.
struct RunDone {
  std::string run_id;
  std::variant<ProductionRunOutcome, Error> ended;
};
using DoneChannel = asio::experimental::channel<void(boost::system::error_code, RunDone)>;

// Runs the batch's Runs in input order, at most `parallelism` at once. The
// first Run that ends without a result stops the start of further Runs and
// cancels those in flight; the batch's error is thrown once they all ended,
// so no supervisor outlives the command.
asio::awaitable<std::vector<ProductionRunOutcome>> run_batch(
    const ProductionContext& context, std::vector<TrajectoryProductionRun> runs,
    std::size_t parallelism) {
  auto ex = co_await asio::this_coro::executor;
  // Never more Runs in flight than the batch has, however large -j is.
  parallelism = std::min(parallelism, runs.size());
  // Shared with the completion handlers, which may run after a throw here.
  auto done = std::make_shared<DoneChannel>(ex, parallelism);
  CancelToken batch = context.job.child();
  ProductionContext run_context = context;
  run_context.job = batch;

  std::vector<ProductionRunOutcome> outcomes;
  std::optional<Error> failure;
  std::size_t running = 0;
  auto collect_one = [&]() -> asio::awaitable<void> {
    RunDone finished = co_await done->async_receive(asio::use_awaitable);
    --running;
    if (auto* outcome = std::get_if<ProductionRunOutcome>(&finished.ended)) {
      kLog.debug("production Run ended", {{"run_id", outcome->run_id}, {"state", outcome->state}});
      outcomes.push_back(std::move(*outcome));
    } else if (!failure) {
      failure = std::get<Error>(finished.ended)
                    .with_context("execute production Run " + finished.run_id + " through Wardel");
      batch.cancel();
    }
  };

  for (TrajectoryProductionRun& run : runs) {
    while (running >= parallelism) co_await collect_one();
    if (failure || batch.is_cancelled()) break;
    std::string run_id = run.id;
    ++running;
    asio::co_spawn(ex, execute_production_run(run_context, std::move(run)),
                   [done, run_id](std::exception_ptr error, ProductionRunOutcome outcome) {
                     RunDone finished{run_id, std::move(outcome)};
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (...) {
                         finished.ended = current_error();
                       }
                     }
                     // The channel holds one entry per Run that may be in flight.
                     done->try_send(boost::system::error_code{}, std::move(finished));
                   });
  }
  while (running > 0) co_await collect_one();
  if (failure) throw *failure;
  co_return outcomes;
}

asio::awaitable<int> produce_with_job(const ProduceArgs& args, const CancelToken& job) {
  // The network limit is checked before anything is read or created.
  std::optional<std::uint64_t> limit;
  if (args.cluster_network_limit) {
    limit = with_context("--cluster-network-limit",
                         [&] { return parse_bandwidth(*args.cluster_network_limit); });
  }
  if (limit && args.no_capture) {
    throw Error("Supervisor network limit requires the Wardel capture Gateway");
  }

  // Scratch left by drovar processes that were killed (their planner's and
  // their Runs' control directories) is reclaimed here as at every run's start.
  co_await sweep_dead_scratch();

  // Read the Runs and check every one of them before anything runs.
  Batch batch =
      is_manifest_path(args.planner) ? read_manifest(args) : co_await read_planner(args, job);
  check_path_safe_segment(batch.batch_id, "batch_id");
  check_runs(batch.runs);

  // The output root, and no Run whose workspace is already taken.
  with_context("create batch output " + args.output.string(),
               [&] { fs::create_directories(args.output); });
  fs::path output_root = fs::absolute(args.output).lexically_normal();
  check_workspace_names(output_root, batch.runs);
  for (const auto& run : batch.runs) check_workspace_free(output_root / run.id, run.id);
  std::size_t parallelism = std::max<std::uint64_t>(args.parallelism, 1);

  // The Supervisor hands each Run its share of the network limit.
  auto ex = co_await asio::this_coro::executor;
  SupervisorHandle supervisor = with_context("start embedded Drovar Supervisor", [&] {
    return SupervisorHandle::start(ex, SupervisorConfig{limit, parallelism});
  });
  ProductionContext context{
      batch.batch_id,   output_root, resolve_wardel_binary(args.wardel_binary),
      !args.no_capture, &supervisor, job};

  // Run the batch; the Supervisor stops whatever happened.
  std::optional<Error> failure;
  std::vector<ProductionRunOutcome> outcomes;
  try {
    outcomes = co_await run_batch(context, std::move(batch.runs), parallelism);
  } catch (...) {
    failure = current_error();
  }
  std::optional<Error> stop_failure;
  try {
    co_await supervisor.stop();
  } catch (...) {
    stop_failure = current_error().with_context("shut down embedded Drovar Supervisor");
  }
  if (failure) throw *failure;
  if (job.is_cancelled()) {
    throw Error("produce interrupted: every running Run was stopped; no " +
                std::string(kProductionReportFile) + " was written");
  }
  if (stop_failure) throw *stop_failure;

  // Report: written atomically, then printed.
  BatchProductionReport report = build_report(batch.batch_id, parallelism, std::move(outcomes));
  std::string text = to_pretty(report.to_json()) + "\n";
  // Durable and atomic: a reader sees the previous report or the whole new one.
  write_file_durable(output_root / kProductionReportFile, text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) throw os_error("write the production report to stdout", errno);
  co_return report.failed == 0 ? 0 : 1;
}

}  // namespace

RunSpec build_production_run_spec(const TrajectoryProductionRun& run, const std::string& batch_id,
                                  const std::optional<SupervisorBootstrap>& supervisor) {
  RunSpec spec;
  spec.run_id = run.id;
  spec.task_id = run.id;
  spec.lease_epoch = 0;
  spec.parent_run_id = std::string(kBatchParentPrefix) + batch_id;
  spec.agent.name = run.agent;
  spec.invocation.program = run.command.front();
  spec.invocation.args.assign(run.command.begin() + 1, run.command.end());
  spec.invocation.cwd = run.cwd;
  for (const auto& [name, value] : run.env) spec.invocation.env[name] = value;
  spec.invocation.inherit_env = true;
  spec.invocation.stdin_mode = StreamMode::kInherit;
  spec.invocation.stdout_mode = StreamMode::kCapture;
  spec.invocation.stderr_mode = StreamMode::kCapture;
  spec.input = nullptr;
  spec.supervisor = supervisor;
  spec.metadata["drovar.batch_id"] = batch_id;
  spec.metadata["drovar.scope"] = "trajectory-production";
  return spec;
}

asio::awaitable<int> produce_command(const ProduceArgs& args) {
  // The interrupt watcher exists before any child does, so Ctrl-C or SIGTERM
  // stops the batch's supervisors instead of leaving them behind.
  CancelToken job;
  auto watcher = InterruptWatcher::start(co_await asio::this_coro::executor, job);
  std::exception_ptr failure;
  int status = 1;
  try {
    status = co_await produce_with_job(args, job);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await watcher.stop();
  if (failure) {
    if (auto signal = watcher.received_signal()) {
      throw Error("produce interrupted by " + *signal +
                  ": every running Run was stopped; no production report was written");
    }
    std::rethrow_exception(failure);
  }
  co_return status;
}

}  // namespace drovar
