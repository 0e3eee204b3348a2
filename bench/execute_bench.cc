// Cost of one task Execute through the whole Run chain (supervisor process,
// relay client, relay, plan host) against its floor: the same interpreter
// started with -u -c for one loopback request/reply, which every Run pays anyway.
//
//   build/bin/execute_bench [N] [python]     (defaults: 40, /usr/bin/python3)
//
// Both loops run in the same process, interleaved, so machine noise hits both.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "executor/plan_host_client.h"
#include "executor/run_execution.h"
#include "run/wardel_run.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace drovar;

namespace {

constexpr const char* kFloorClient = R"PY(
import json, socket, sys
host, _, port = sys.argv[1].rpartition(":")
sock = socket.create_connection((host, int(port)), timeout=5)
sock.sendall((json.dumps({"token": "t", "task": {"id": "x"}}) + "\n").encode())
print(sock.makefile("rb").readline().decode().strip(), flush=True)
)PY";

// Answers every connection with one line, like the relay would.
asio::awaitable<void> floor_server(tcp::acceptor& acceptor) {
  while (true) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string buf;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), '\n', asio::use_awaitable);
    std::string reply = "{\"result\":{\"task_id\":\"x\",\"ok\":true}}\n";
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 40;
  std::string python = argc > 2 ? argv[2] : "/usr/bin/python3";
  asio::thread_pool pool(2);
  auto ex = pool.get_executor();

  auto dir = TempDir::create("drovar-bench-");
  std::ofstream(dir.path() / "plan.py") << "def execute(item):\n    return None\n";
  auto client = PlanHostClient::start(ex, {python, dir.path() / "plan.py", {}, {}, {}},
                                      OrderedJson::object(), "w0");
  SlotRunContext context{
      {"w0", python, client->relay_endpoint(), client->relay_token(), std::nullopt},
      resolve_wardel_binary("wardel"),
      client->scratch_dir(),
      CancelToken()};

  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string floor_endpoint = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(ex, floor_server(acceptor), [](std::exception_ptr) {});

  auto time_one = [](auto&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  auto execute_once = [&](int i) {
    TaskExpr task{"t" + std::to_string(i), "execute", OrderedJson::object(), OrderedJson::object()};
    TaskResult r =
        asio::co_spawn(ex, execute_task_run(ex, context, task, 1), asio::use_future).get();
    if (!r.ok) {
      std::fprintf(stderr, "execute failed: %s\n", r.error.value_or("?").c_str());
      std::exit(1);
    }
  };
  auto floor_once = [&] {
    SpawnOptions o;
    o.program = python;
    o.args = {"-u", "-c", kFloorClient, floor_endpoint};
    o.stdout_mode = Stdio::kNull;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          Child child = Child::spawn(ex, o);
          co_await child.wait();
        },
        asio::use_future)
        .get();
  };

  execute_once(-1);  // the first task starts the plan host; not part of the steady state
  std::vector<double> executes, floors;
  for (int i = 0; i < n; ++i) {
    executes.push_back(time_one([&] { execute_once(i); }));
    floors.push_back(time_one(floor_once));
  }
  double e = median(executes), f = median(floors);
  std::printf(
      "execute median: %.2f ms\nfloor median:   %.2f ms\nratio:          %.3f (target <= 1.2)\n", e,
      f, e / f);
  asio::co_spawn(ex, client->shutdown(), asio::use_future).get();
  acceptor.close();
  pool.stop();
  pool.join();
  return 0;
}
