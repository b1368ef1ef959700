#include "live_view.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "fingertip_answers.h"
#include "live_assets.h"
#include "live_paths.h"
#include "render.h"
#include "scene_json.h"
#include "zentile.h"

namespace zentile::emulator {

namespace {

constexpr const char *loopback = "127.0.0.1";

// Enough for a browser's parallel connections and a few pages; past them, requests wait.
constexpr std::size_t worker_count = 8;
constexpr std::size_t queued_connections = 32;
// A worker waits this long for a request, and then for the next on the same connection.
constexpr std::time_t read_timeout_seconds = 2;
constexpr std::time_t keep_alive_seconds = 2;
constexpr std::time_t write_timeout_seconds = 5;
constexpr std::size_t keep_alive_requests = 1000;
// GET requests carry no body worth reading.
constexpr std::size_t max_request_body = 1024;
constexpr auto start_timeout = std::chrono::seconds(5);
// A texture's PNG is drawn up to the scene picture's bound.
constexpr std::int32_t max_texture_side = max_picture_side;

// httplib's own pool queues connections without bound. This one makes the accepting
// thread wait for room, so that a flood of connections waits in the kernel's backlog
// rather than holding descriptors in the emulator.
class bounded_pool final : public httplib::TaskQueue {
 public:
  explicit bounded_pool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~bounded_pool() override = default;

  void enqueue(std::function<void()> job) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < queued_connections; });
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

  // Runs what is queued (each job closes its connection), then joins.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread &t : workers_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

void answer_text(httplib::Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The page may run its own script and read this server, and nothing else.
constexpr const char *page_policy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; img-src 'self'; "
    "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What the page puts in a texture's URL (?v=...) to name its content: a PNG asked for
// with the current tag may be kept, any other must be asked for again.
std::string texture_tag(const texture_state &t) {
  return fmt::format("{:08x}.{}x{}", crc32(*t.samples), t.size.width, t.size.height);
}

}  // namespace

class live_view::server {
 public:
  server(scene &s, live_settings settings, live_log log)
      : scene_(s), settings_(settings), log_(std::move(log)) {
    scene_.set_diag_observer([this](const diag_state &next) { return switch_to(next); });
  }

  ~server() {
    scene_.set_diag_observer({});  // waits for a switch in progress
    retire();
    for (auto &old : retiring_) join(*old);
  }

  std::uint16_t port() const { return port_; }

 private:
  // One listening socket and its threads, from a start to the next stop.
  struct instance {
    httplib::Server http;
    std::thread thread;
    std::atomic<bool> finished{false};
    bool stop_sent = false;
    std::uint16_t port = 0;
  };
  // What the handlers serve; replaced whole, read under mutex_.
  struct served {
    live::segments prefix;
    std::uint16_t port;
  };

  // The diagnostic switch, one change at a time (the scene serialises them).
  outcome switch_to(const diag_state &next) {
    reap();
    if (!next.enabled) {
      if (running_) say("live view stopped");
      retire();
      return {};
    }
    auto prefix = live::parse_prefix(next.path);
    if (!prefix) {
      say(
          fmt::format("live view: refused the path {}: not a URL path (it must start with "
                      "\"/\" and have no empty, \".\" or \"..\" segment, no control "
                      "character and none of \\ % ? #)",
                      json_string(next.path)));
      return std::unexpected(static_cast<status>(ZENTILE_ERR_INVALID_REQUEST));
    }
    if (!running_) {
      auto started = start();
      if (!started) {
        say("live view: " + started.error());
        return std::unexpected(static_cast<status>(ZENTILE_ERR_GENERAL));
      }
      running_ = std::move(*started);
      port_ = running_->port;
    } else if (current() && current()->prefix == *prefix) {
      return {};  // already served there
    }
    publish(std::make_shared<const served>(served{std::move(*prefix), running_->port}));
    say(fmt::format("live view at http://{}:{}{}/", loopback, running_->port,
                    live::encode_prefix(current()->prefix)));
    return {};
  }

  std::expected<std::unique_ptr<instance>, std::string> start() {
    auto next = std::make_unique<instance>();
    configure(next->http);
    int port = -1;
    if (settings_.port != 0) {
      if (next->http.bind_to_port(loopback, settings_.port)) port = settings_.port;
    } else {
      // Try the port of the last start first, so that an open page finds the view again.
      if (last_port_ != 0 && next->http.bind_to_port(loopback, last_port_))
        port = last_port_;
      else
        port = next->http.bind_to_any_port(loopback);
    }
    if (port <= 0)
      return std::unexpected(settings_.port != 0
                                 ? fmt::format("cannot listen on {}:{}", loopback, settings_.port)
                                 : fmt::format("cannot listen on {}", loopback));
    next->port = static_cast<std::uint16_t>(port);
    last_port_ = next->port;
    instance *started = next.get();
    next->thread = std::thread([started] {
      started->http.listen_after_bind();
      started->finished = true;
    });
    // stop() only acts once the server runs.
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (!started->http.is_running() && !started->finished &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!started->http.is_running()) {
      retiring_.push_back(std::move(next));
      return std::unexpected(fmt::format("the server on {}:{} did not start", loopback, port));
    }
    return next;
  }

  void configure(httplib::Server &http) {
    http.new_task_queue = [] { return new bounded_pool(worker_count); };
    http.set_address_family(AF_INET);
    // SO_REUSEADDR only: a restart may take the port from its own closing connections,
    // but no other socket may share it (httplib would add SO_REUSEPORT).
    http.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_read_timeout(read_timeout_seconds, 0);
    http.set_write_timeout(write_timeout_seconds, 0);
    http.set_keep_alive_timeout(keep_alive_seconds);
    http.set_keep_alive_max_count(keep_alive_requests);
    http.set_payload_max_length(max_request_body);
    // Every request, whatever its method and path, is answered here.
    http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
      try {
        handle(req, res);
      } catch (...) {
        res.headers.clear();
        answer_text(res, 500, "the live view failed to answer");
      }
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  // Stops the running server: its socket closes now, its threads end on their own.
  void retire() {
    publish(nullptr);
    port_ = 0;
    if (!running_) return;
    send_stop(*running_);
    retiring_.push_back(std::move(running_));
  }

  static void send_stop(instance &old) {
    if (old.stop_sent || !old.http.is_running()) return;
    old.http.stop();
    old.stop_sent = true;
  }

  static void join(instance &old) {
    while (!old.finished) {
      send_stop(old);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    old.thread.join();
  }

  // Joins the stopped servers whose threads have ended.
  void reap() {
    std::erase_if(retiring_, [](const std::unique_ptr<instance> &old) {
      send_stop(*old);
      if (!old->finished) return false;
      old->thread.join();
      return true;
    });
  }

  void publish(std::shared_ptr<const served> next) {
    std::lock_guard lock(mutex_);
    served_ = std::move(next);
  }

  std::shared_ptr<const served> current() const {
    std::lock_guard lock(mutex_);
    return served_;
  }

  void say(const std::string &line) const {
    if (log_) log_(line);
  }

  // A browser reached through another name (DNS rebinding) must not read the scene.
  static bool expected_host(const httplib::Request &req, std::uint16_t port) {
    if (!req.has_header("Host")) return true;  // HTTP/1.0
    const std::string host = req.get_header_value("Host");
    return host == fmt::format("{}:{}", loopback, port) ||
           host == fmt::format("localhost:{}", port);
  }

  void handle(const httplib::Request &req, httplib::Response &res) const {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    const auto now = current();
    if (!now) return answer_text(res, 404, "the diagnostic server is off");
    if (!expected_host(req, now->port)) return answer_text(res, 421, "unexpected Host");
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      return answer_text(res, 405, "only GET and HEAD");
    }
    const auto target = live::parse_target(req.target);
    if (!target) return answer_text(res, 400, "not a path this server can serve");
    const live::route route = live::match(now->prefix, *target);
    switch (route.what) {
      case live::route::outside:
      case live::route::unknown: return answer_text(res, 404, "not found");
      case live::route::redirect:
        res.status = 301;
        res.set_header("Location", std::string(live::target_path(req.target)) + "/");
        return;
      case live::route::page:
        res.set_header("Content-Security-Policy", page_policy);
        res.set_content(std::string(live::page_html()), "text/html; charset=utf-8");
        return;
      case live::route::script:
        res.set_content(std::string(live::page_script()), "text/javascript; charset=utf-8");
        return;
      case live::route::scene_json:
        res.set_content(to_json(scene_.snapshot()), "application/json");
        return;
      case live::route::feel:
      case live::route::swipe: {
        const std::string_view target = req.target;
        const std::string_view query = target.substr(live::target_path(target).size());
        const live::json_answer a =
            (route.what == live::route::feel ? live::feel_answer : live::swipe_answer)(
                scene_, query.empty() ? query : query.substr(1));
        res.status = a.status;
        res.set_content(a.body, "application/json");
        return;
      }
      case live::route::texture_png: return texture(req, res, route.texture);
    }
  }

  void texture(const httplib::Request &req, httplib::Response &res, emulator::handle id) const {
    const scene_snapshot snapshot = scene_.snapshot();
    const auto it = std::ranges::lower_bound(snapshot.textures, id, {}, &texture_state::id);
    if (it == snapshot.textures.end() || it->id != id)
      return answer_text(res, 404, fmt::format("no texture {}", id));
    if (it->size.width > max_texture_side || it->size.height > max_texture_side)
      return answer_text(res, 404,
                         fmt::format("texture {} is larger than {} x {}: not drawn", id,
                                     max_texture_side, max_texture_side));
    auto png = encode_grey_png(it->size, *it->samples);
    if (!png) return answer_text(res, 404, fmt::format("texture {} holds no samples", id));
    if (req.get_param_value("v") == texture_tag(*it))
      res.set_header("Cache-Control", "private, max-age=86400, immutable");
    res.set_content(std::string(png->begin(), png->end()), "image/png");
  }

  scene &scene_;
  const live_settings settings_;
  const live_log log_;
  // Touched only by switch_to and the destructor, which never run at once.
  std::unique_ptr<instance> running_;
  std::vector<std::unique_ptr<instance>> retiring_;
  std::uint16_t last_port_ = 0;
  std::atomic<std::uint16_t> port_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<const served> served_;  // null while off
};

live_view::live_view(scene &scene, live_settings settings, live_log log)
    : server_(std::make_unique<server>(scene, settings, std::move(log))) {}

live_view::~live_view() = default;

std::uint16_t live_view::port() const { return server_->port(); }

void add_live_options(command_line &cli, live_settings &settings) {
  cli.option("--http-port", "N",
             "port of the live view on 127.0.0.1, served while an application enables the "
             "diagnostic server (default 0: any free port)",
             [&settings](std::string_view text) -> std::optional<std::string> {
               unsigned value = 0;
               const auto [end, error] =
                   std::from_chars(text.data(), text.data() + text.size(), value);
               if (error != std::errc() || end != text.data() + text.size() || value > 65535)
                 return "expected a port number from 0 to 65535";
               settings.port = static_cast<std::uint16_t>(value);
               return std::nullopt;
             });
}

}  // namespace zentile::emulator
