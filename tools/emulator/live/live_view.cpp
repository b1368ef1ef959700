#include "live_view.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fingertip_answers.h"
#include "http_server.h"
#include "http_socket.h"
#include "live_assets.h"
#include "live_paths.h"
#include "memory_budget.h"
#include "snapshot_source.h"
#include "render.h"
#include "scene_json.h"
#include "zentile.h"

namespace zentile::emulator {

namespace {

using live::http_request;
using live::http_response;

constexpr const char *loopback = "127.0.0.1";
// A texture's PNG is drawn up to the scene picture's bound.
constexpr std::int32_t max_texture_side = max_picture_side;
// The URL's first segment: 128 random bits, which only whoever was shown the URL knows.
constexpr std::size_t secret_bytes = 16;

// The page may run its own script and read this server, and nothing else.
constexpr const char *page_policy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; img-src 'self'; "
    "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What the page puts in a texture's URL (?v=...) to name its content: a PNG asked for
// with the current tag may be kept, any other must be asked for again.
std::string texture_tag(const texture_state &t) {
  return fmt::format("{:08x}.{}x{}", crc32(*t.samples), t.size.width, t.size.height);
}

// Hex digits of `secret_bytes` from the system's random source, or nothing.
std::optional<std::string> random_secret() {
  unsigned char bytes[secret_bytes];
  if (!live::net::system_random(bytes)) return std::nullopt;
  std::string hex;
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

class live_view::server {
 public:
  server(scene &s, live_settings settings, live_log log)
      : scene_(s),
        settings_(settings),
        log_(std::move(log)),
        budget_(settings.memory_bytes),
        snapshots_(s, budget_),
        heavy_(static_cast<std::ptrdiff_t>(settings.heavy_at_once)) {
    scene_.set_diag_observer([this](const diag_state &next) { return switch_to(next); });
  }

  ~server() {
    scene_.set_diag_observer({});  // waits for a switch in progress
    retire();
    retiring_.clear();  // each waits for a request it is still answering
    scene_.release_shared_snapshot();
  }

  std::uint64_t peak_budget_bytes() const { return budget_.peak(); }

  std::uint16_t port() const { return port_; }
  std::string url_path() const { return secret_.empty() ? std::string() : "/" + secret_; }

 private:
  // What the handlers serve; replaced whole, read under mutex_.
  struct served {
    live::segments prefix;
    std::uint16_t port;
  };

  // What an endpoint answers: the request, and the segments after the endpoint's name.
  struct call {
    const http_request &request;
    std::span<const std::string> arguments;
  };
  using answer_fn = void (server::*)(const call &, http_response &) const;
  struct endpoint {
    std::string_view name;  // the first segment under the prefix
    std::size_t arguments;  // how many segments follow it
    answer_fn answer;
  };
  // Every endpoint under the prefix: the one place where a path is given its handler.
  static std::span<const endpoint> endpoints() {
    // clang-format off
    static constexpr endpoint table[] = {
        {"",           0, &server::page},  // the prefix with its slash
        {"index.html", 0, &server::page},
        {"live.js",    0, &server::script},
        {"scene.json", 0, &server::scene_json},
        {"feel",       0, &server::feel},  // ?x=X&y=Y
        {"swipe",      0, &server::swipe},  // ?path=x0,y0,x1,y1,...&step=D
        {"texture",    1, &server::texture},  // texture/<handle>.png
    };
    // clang-format on
    return table;
  }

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
      if (secret_.empty()) {
        auto secret = random_secret();
        if (!secret) {
          say("live view: no random bytes for its URL");
          return std::unexpected(static_cast<status>(ZENTILE_ERR_GENERAL));
        }
        secret_ = std::move(*secret);
      }
      auto started = start();
      if (!started) {
        say("live view: " + started.error());
        return std::unexpected(static_cast<status>(ZENTILE_ERR_GENERAL));
      }
      running_ = std::move(*started);
      port_ = running_->port();
    } else if (current() && current()->prefix == *prefix) {
      return {};  // already served there
    }
    publish(std::make_shared<const served>(served{std::move(*prefix), running_->port()}));
    say(fmt::format("live view at http://{}:{}/{}{}/", loopback, running_->port(), secret_,
                    live::encode_prefix(current()->prefix)));
    return {};
  }

  std::expected<std::unique_ptr<live::http_server>, std::string> start() {
    live::http_server::settings config;
    config.headers = {
        // No page of another origin may embed what is served here.
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
    const auto handler = [this](const http_request &req, http_response &res) { handle(req, res); };
    if (settings_.port != 0) {
      config.port = settings_.port;
      return live::http_server::start(config, handler);
    }
    // Try the port of the last start first, so that an open page finds the view again.
    if (last_port_ != 0) {
      config.port = last_port_;
      if (auto started = live::http_server::start(config, handler)) return started;
    }
    config.port = 0;
    auto started = live::http_server::start(config, handler);
    if (started) last_port_ = (*started)->port();
    return started;
  }

  // Stops the running server: its port closes now, its threads end on their own.
  void retire() {
    publish(nullptr);
    port_ = 0;
    if (!running_) return;
    running_->stop();
    retiring_.push_back(std::move(running_));
    // A copy of the scene is not kept while off.
    scene_.release_shared_snapshot();
  }

  // Frees the stopped servers whose threads have ended.
  void reap() {
    std::erase_if(retiring_, [](const auto &old) { return old->finished(); });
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
  static bool expected_host(const http_request &req, std::uint16_t port) {
    const auto host = req.header("Host");
    if (!host) return true;  // HTTP/1.0
    return *host == fmt::format("{}:{}", loopback, port) ||
           *host == fmt::format("localhost:{}", port);
  }

  void handle(const http_request &req, http_response &res) const {
    const auto now = current();
    if (!now) return res.set_text(404, "the diagnostic server is off");
    if (!expected_host(req, now->port)) return res.set_text(421, "unexpected Host");
    // A page of another site may know the URL, but must not read through its visitor.
    if (req.header("Sec-Fetch-Site") == "cross-site")
      return res.set_text(403, "not for another site's pages");
    const auto rest = live::after_secret(req.target, secret_);
    if (!rest) return res.set_text(404, "not found");
    res.authenticated = true;
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      return res.set_text(405, "only GET and HEAD");
    }
    live::segments target;
    if (!rest->empty() && !rest->starts_with('?')) {
      auto parsed = live::parse_target(*rest);
      if (!parsed) return res.set_text(400, "not a path this server can serve");
      target = std::move(*parsed);
    }
    const live::route route = live::match(now->prefix, target);
    if (route.what == live::route::outside) return res.set_text(404, "not found");
    if (route.what == live::route::redirect) {
      res.status = 301;
      res.set_header("Location", std::string(live::target_path(req.target)) + "/");
      return;
    }
    const std::span<const std::string> arguments = std::span(route.rest).subspan(1);
    for (const endpoint &e : endpoints())
      if (e.name == route.rest.front() && e.arguments == arguments.size())
        return (this->*e.answer)(call{req, arguments}, res);
    res.set_text(404, "not found");
  }

  void page(const call &, http_response &res) const {
    res.set_header("Content-Security-Policy", page_policy);
    res.set_body(std::string(live::page_html()), "text/html; charset=utf-8");
  }

  void script(const call &, http_response &res) const {
    res.set_body(std::string(live::page_script()), "text/javascript; charset=utf-8");
  }

  // Browsers polling an unchanged scene share one text of it, and one text is written
  // at a time: however many browsers ask, the view holds at most the text being written
  // and the last one besides those being sent.
  void scene_json(const call &, http_response &res) const {
    std::lock_guard lock(json_mutex_);
    const auto snapshot = snapshots_.take();
    if (!json_ || json_generation_ != snapshot->generation) {
      json_.reset();
      std::string text = to_json(*snapshot);
      auto share = live::memory_budget::empty_share(&budget_);
      if (!share.resize(text.capacity())) return out_of_memory(res);
      json_ = live::held_text(std::move(text), std::move(share));
      json_generation_ = snapshot->generation;
    }
    res.set_body(json_, "application/json");
  }

  static void out_of_memory(http_response &res) {
    res.set_header("Retry-After", "1");
    res.set_text(503, "the live view has no memory left for this answer now; ask again later");
  }

  // Holds one of the turns for heavy answers for as long as it lives.
  class turn {
   public:
    explicit turn(std::counting_semaphore<> *heavy) : heavy_(heavy) {}
    turn(const turn &) = delete;
    turn &operator=(const turn &) = delete;
    ~turn() {
      if (heavy_ != nullptr) heavy_->release();
    }
    explicit operator bool() const { return heavy_ != nullptr; }

   private:
    std::counting_semaphore<> *heavy_;
  };

  // A turn for a heavy answer within a second, or none (answered 503) when the others
  // take longer or the server stops.
  turn heavy_turn(const http_request &req, http_response &res) const {
    constexpr auto longest_wait = std::chrono::seconds(1);
    constexpr auto look_again = std::chrono::milliseconds(50);  // for the stop flag
    const auto until = std::chrono::steady_clock::now() + longest_wait;
    while (!req.stopping() && std::chrono::steady_clock::now() < until)
      if (heavy_.try_acquire_for(look_again)) return turn(&heavy_);
    res.set_header("Retry-After", "1");
    res.set_text(503, "the live view is busy with other answers; ask again later");
    return turn(nullptr);
  }

  // What the fingertip feels: the answers take the query, after its '?'.
  void feel(const call &c, http_response &res) const { fingertip(live::feel_answer, c, res); }
  void swipe(const call &c, http_response &res) const { fingertip(live::swipe_answer, c, res); }
  void fingertip(live::json_answer (*answer)(const scene_snapshot &, std::string_view,
                                             const live::answer_bounds &),
                 const call &c, http_response &res) const {
    const turn held = heavy_turn(c.request, res);
    if (!held) return;
    const std::string_view target = c.request.target;
    const std::string_view query = target.substr(live::target_path(target).size());
    live::json_answer a = [&] {
      const auto snapshot = snapshots_.take();
      return answer(*snapshot, query.empty() ? query : query.substr(1),
                    {&budget_, c.request.stopped, live::max_swipe_sprite_tests});
    }();
    res.status = a.status;
    if (a.status == 503) res.set_header("Retry-After", "1");
    res.set_body(live::held_pieces(std::move(a.body), std::move(a.share)), "application/json");
  }

  void texture(const call &c, http_response &res) const {
    const auto id = live::png_handle(c.arguments[0]);
    if (!id) return res.set_text(404, "not found");
    const turn held = heavy_turn(c.request, res);
    if (!held) return;
    const auto snapshot = snapshots_.take();
    const auto &textures = snapshot->textures;
    const auto it = std::ranges::lower_bound(textures, *id, {}, &texture_state::id);
    if (it == textures.end() || it->id != *id)
      return res.set_text(404, fmt::format("no texture {}", *id));
    if (it->size.width > max_texture_side || it->size.height > max_texture_side)
      return res.set_text(404, fmt::format("texture {} is larger than {} x {}: not drawn", *id,
                                           max_texture_side, max_texture_side));
    // The PNG, at most a little larger than the samples, then its copy into the body.
    const std::uint64_t samples = it->samples->size();
    const std::uint64_t most_png = samples + samples / 8 + 64 * 1024;
    auto share = live::memory_budget::empty_share(&budget_);
    if (!share.resize(2 * most_png)) return out_of_memory(res);
    auto png = encode_grey_png(it->size, *it->samples);
    if (!png) return res.set_text(404, fmt::format("texture {} holds no samples", *id));
    if (live::query_value(c.request.target, "v") == texture_tag(*it))
      res.set_header("Cache-Control", "private, max-age=86400, immutable");
    std::string body(png->begin(), png->end());
    png = {};
    (void)share.resize(body.capacity());  // smaller
    res.set_body(live::held_text(std::move(body), std::move(share)), "image/png");
  }

  scene &scene_;
  const live_settings settings_;
  const live_log log_;
  // Touched only by switch_to and the destructor, which never run at once.
  std::unique_ptr<live::http_server> running_;
  std::vector<std::unique_ptr<live::http_server>> retiring_;
  std::uint16_t last_port_ = 0;
  std::string secret_;  // the same for every start, so that an open page finds the view
  std::atomic<std::uint16_t> port_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<const served> served_;  // null while off
  mutable std::mutex json_mutex_;
  mutable std::uint64_t json_generation_ = 0;
  mutable std::shared_ptr<const std::string> json_;  // of that generation
  mutable live::memory_budget budget_;
  mutable live::snapshot_source snapshots_;
  mutable std::counting_semaphore<> heavy_;
};

live_view::live_view(scene &scene, live_settings settings, live_log log)
    : server_(std::make_unique<server>(scene, settings, std::move(log))) {}

live_view::~live_view() = default;

std::uint16_t live_view::port() const { return server_->port(); }

std::string live_view::url_path() const { return server_->url_path(); }

std::uint64_t live_view::peak_budget_bytes() const { return server_->peak_budget_bytes(); }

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
