#include "live_view.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fingertip_answers.h"
#include "http_server.h"
#include "live_assets.h"
#include "live_paths.h"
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

// Hex digits of `secret_bytes` from the kernel's random source, or nothing.
std::optional<std::string> random_secret() {
  unsigned char bytes[secret_bytes];
  for (std::size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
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
    retiring_.clear();  // each waits for a request it is still answering
    scene_.release_shared_snapshot();
  }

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
    scene_.release_shared_snapshot();  // a copy of the scene is not kept while off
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
    const auto snapshot = scene_.shared_snapshot();
    if (!json_ || json_generation_ != snapshot->generation) {
      json_.reset();
      json_ = std::make_shared<const std::string>(to_json(*snapshot));
      json_generation_ = snapshot->generation;
    }
    res.set_body(json_, "application/json");
  }

  // What the fingertip feels: the answers take the query, after its '?'.
  void feel(const call &c, http_response &res) const { fingertip(live::feel_answer, c, res); }
  void swipe(const call &c, http_response &res) const { fingertip(live::swipe_answer, c, res); }
  void fingertip(live::json_answer (*answer)(const scene &, std::string_view), const call &c,
                 http_response &res) const {
    const std::string_view target = c.request.target;
    const std::string_view query = target.substr(live::target_path(target).size());
    live::json_answer a = answer(scene_, query.empty() ? query : query.substr(1));
    res.status = a.status;
    res.set_body(std::move(a.body), "application/json");
  }

  void texture(const call &c, http_response &res) const {
    const auto id = live::png_handle(c.arguments[0]);
    if (!id) return res.set_text(404, "not found");
    const auto snapshot = scene_.shared_snapshot();
    const auto &textures = snapshot->textures;
    const auto it = std::ranges::lower_bound(textures, *id, {}, &texture_state::id);
    if (it == textures.end() || it->id != *id)
      return res.set_text(404, fmt::format("no texture {}", *id));
    if (it->size.width > max_texture_side || it->size.height > max_texture_side)
      return res.set_text(404, fmt::format("texture {} is larger than {} x {}: not drawn", *id,
                                           max_texture_side, max_texture_side));
    auto png = encode_grey_png(it->size, *it->samples);
    if (!png) return res.set_text(404, fmt::format("texture {} holds no samples", *id));
    if (live::query_value(c.request.target, "v") == texture_tag(*it))
      res.set_header("Cache-Control", "private, max-age=86400, immutable");
    res.set_body(std::string(png->begin(), png->end()), "image/png");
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
};

live_view::live_view(scene &scene, live_settings settings, live_log log)
    : server_(std::make_unique<server>(scene, settings, std::move(log))) {}

live_view::~live_view() = default;

std::uint16_t live_view::port() const { return server_->port(); }

std::string live_view::url_path() const { return server_->url_path(); }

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
