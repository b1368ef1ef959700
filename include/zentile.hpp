/**
 * @file zentile.hpp
 * @brief C++ API of zentile: a context and owners of the engine's views, sprites,
 *        materials and textures, with errors as std::error_code, over the C functions of
 *        zentile.h.
 *
 * Header-only: it calls the functions of zentile.h and exports nothing of its own. It
 * needs C++17.
 *
 * - zentile::context opens the library in its constructor (or zentile::context::open())
 *   and closes it in its destructor. One context may be open in the process at a time,
 *   since the engine binding is process-wide: opening a second one fails with
 *   std::errc::device_or_resource_busy instead of silently breaking the first.
 * - zentile::view, zentile::sprite, zentile::material and zentile::texture each own one
 *   engine resource: they create it when constructed from a context, destroy it when
 *   they go out of scope, and move but do not copy. Each is a type of its own, so a
 *   texture cannot be passed where a material goes.
 * - Every call that reaches the engine comes in two forms: one that throws
 *   zentile::error, and one that takes a `std::error_code &` as std::filesystem does,
 *   sets it to the status (cleared on success) and throws nothing. Without exceptions
 *   (`-fno-exceptions`) only the second form exists. A getter's error_code form returns
 *   a value-initialized result on failure.
 * - Statuses are error codes of zentile::category(), whose messages are
 *   zentile_strerror's; zentile::errc names them, so `ec == zentile::errc::unknown_resource`
 *   compares as with std::errc.
 *
 * The wrapper checks only what the C functions cannot: a texture's byte count against
 * its width and height, a byte count the C function's length cannot hold, a diagnostic
 * path with a zero byte inside, and a second open context. Such a refusal sends
 * nothing. Every other argument reaches the engine as it is, as through the C API.
 *
 * An owner keeps the context it was made with alive as far as it needs: once that
 * context is closed (or destroyed), the owner's calls give zentile::errc::not_initialized
 * without sending anything, and its destructor sends nothing. The resource then stays
 * in the engine, as every resource does when a context closes.
 */
#ifndef ZENTILE_HPP
#define ZENTILE_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "zentile.h"

/**
 * @brief 1 when the translation unit is compiled with exceptions, else 0; the throwing
 *        forms of the calls exist only with 1.
 */
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
#  define ZENTILE_HPP_EXCEPTIONS 1
#else
#  define ZENTILE_HPP_EXCEPTIONS 0
#endif

/**
 * @brief Gives the process-wide state of this header (the open context's flag and the
 *        error category) one address in a process whose modules each include it: ELF
 *        merges default-visibility inline definitions across shared objects. Windows
 *        does not, so there each DLL and program has its own.
 */
#if defined(__ELF__) && defined(__GNUC__)
#  define ZENTILE_HPP_PROCESS_WIDE __attribute__((visibility("default")))
#else
#  define ZENTILE_HPP_PROCESS_WIDE
#endif

/** @brief The C++ API. */
namespace zentile {

/**
 * @brief The statuses zentile.h names, as an error code enumeration of
 *        zentile::category(): `ec == zentile::errc::texture_length`.
 *
 * Each has the value of its ZENTILE_ERR_ constant. The engine may answer codes not
 * named here; they arrive in the same category with their own values.
 */
enum class errc : std::int32_t {
  general = ZENTILE_ERR_GENERAL,                   /**< ZENTILE_ERR_GENERAL */
  unknown_resource = ZENTILE_ERR_UNKNOWN_RESOURCE, /**< ZENTILE_ERR_UNKNOWN_RESOURCE */
  cannot_create_resource =
      ZENTILE_ERR_CANNOT_CREATE_RESOURCE,            /**< ZENTILE_ERR_CANNOT_CREATE_RESOURCE */
  data_not_supplied = ZENTILE_ERR_DATA_NOT_SUPPLIED, /**< ZENTILE_ERR_DATA_NOT_SUPPLIED */
  unknown_call = ZENTILE_ERR_UNKNOWN_CALL,           /**< ZENTILE_ERR_UNKNOWN_CALL */
  message_verification = ZENTILE_ERR_MESSAGE_VERIFICATION, /**< ZENTILE_ERR_MESSAGE_VERIFICATION */
  invalid_request = ZENTILE_ERR_INVALID_REQUEST,           /**< ZENTILE_ERR_INVALID_REQUEST */
  rpc_failed = ZENTILE_ERR_RPC_FAILED,                     /**< ZENTILE_ERR_RPC_FAILED */
  already_running = ZENTILE_ERR_ALREADY_RUNNING,           /**< ZENTILE_ERR_ALREADY_RUNNING */
  invalid_response = ZENTILE_ERR_INVALID_RESPONSE,         /**< ZENTILE_ERR_INVALID_RESPONSE */
  unexpected_sequence = ZENTILE_ERR_UNEXPECTED_SEQUENCE,   /**< ZENTILE_ERR_UNEXPECTED_SEQUENCE */
  response_verification =
      ZENTILE_ERR_RESPONSE_VERIFICATION, /**< ZENTILE_ERR_RESPONSE_VERIFICATION */
  no_endpoint = ZENTILE_ERR_NO_ENDPOINT, /**< ZENTILE_ERR_NO_ENDPOINT */
  endpoint_access_denied =
      ZENTILE_ERR_ENDPOINT_ACCESS_DENIED, /**< ZENTILE_ERR_ENDPOINT_ACCESS_DENIED */
  incompatible_version = ZENTILE_ERR_INCOMPATIBLE_VERSION, /**< ZENTILE_ERR_INCOMPATIBLE_VERSION */
  not_initialized = ZENTILE_ERR_NOT_INITIALIZED,           /**< ZENTILE_ERR_NOT_INITIALIZED */
  client = ZENTILE_ERR_CLIENT,                             /**< ZENTILE_ERR_CLIENT */
  texture_bounds = ZENTILE_ERR_TEXTURE_BOUNDS,             /**< ZENTILE_ERR_TEXTURE_BOUNDS */
  texture_length = ZENTILE_ERR_TEXTURE_LENGTH,             /**< ZENTILE_ERR_TEXTURE_LENGTH */
  uv_too_short = ZENTILE_ERR_UV_TOO_SHORT,                 /**< ZENTILE_ERR_UV_TOO_SHORT */
  invalid_texture_index =
      ZENTILE_ERR_INVALID_TEXTURE_INDEX, /**< ZENTILE_ERR_INVALID_TEXTURE_INDEX */
};

}  // namespace zentile

/** @cond ZENTILE_INTERNAL */
// Before any use: zentile::errc converts to std::error_code.
template <>
struct std::is_error_code_enum<zentile::errc> : std::true_type {};
/** @endcond */

namespace zentile {

/** @cond ZENTILE_INTERNAL */
namespace detail {

class category_impl final : public std::error_category {
 public:
  const char *name() const noexcept override { return "zentile"; }
  std::string message(int code) const override {
    return zentile_strerror(static_cast<zentile_status>(code));
  }
};

}  // namespace detail
/** @endcond */

/**
 * @brief The error category of zentile's statuses: named "zentile", with
 *        zentile_strerror's message for every code.
 * @return the one category object (one per module on Windows).
 */
ZENTILE_HPP_PROCESS_WIDE inline const std::error_category &category() noexcept {
  static const detail::category_impl instance;
  return instance;
}

/**
 * @brief The error code of a status of the C API.
 * @param status any status.
 * @return an empty error code for ZENTILE_OK, else the status in zentile::category().
 */
inline std::error_code to_error_code(zentile_status status) noexcept {
  return status == ZENTILE_OK ? std::error_code() : std::error_code(status, category());
}

/**
 * @brief Makes zentile::errc values error codes (found by argument-dependent lookup).
 * @param value the status.
 * @return @p value in zentile::category().
 */
inline std::error_code make_error_code(errc value) noexcept {
  return {static_cast<int>(value), category()};
}

/**
 * @brief What the throwing calls throw: a std::system_error whose code() is the status
 *        (or a std::errc for the wrapper's own refusals) and whose what() begins with the
 *        C function concerned.
 */
class error : public std::system_error {
 public:
  using std::system_error::system_error;
};

/** @brief A point or position: two floats, as the engine stores them. */
struct point {
  float x = 0; /**< @brief x. */
  float y = 0; /**< @brief y. */

  /**
   * @brief Equality of both coordinates, as floats compare (NaN equals nothing).
   * @param a one point.
   * @param b the other.
   * @return whether x and y are equal.
   */
  friend bool operator==(point a, point b) noexcept { return a.x == b.x && a.y == b.y; }
  /**
   * @brief Inequality.
   * @param a one point.
   * @param b the other.
   * @return !(a == b).
   */
  friend bool operator!=(point a, point b) noexcept { return !(a == b); }
};

/** @brief A width and a height in whole units. */
struct extent {
  std::int32_t width = 0;  /**< @brief The width. */
  std::int32_t height = 0; /**< @brief The height. */

  /**
   * @brief Equality.
   * @param a one extent.
   * @param b the other.
   * @return whether width and height are equal.
   */
  friend bool operator==(extent a, extent b) noexcept {
    return a.width == b.width && a.height == b.height;
  }
  /**
   * @brief Inequality.
   * @param a one extent.
   * @param b the other.
   * @return !(a == b).
   */
  friend bool operator!=(extent a, extent b) noexcept { return !(a == b); }
};

/** @brief A material slot's UV array: the (u, v) at the sprite's four corners. */
using uv_array = std::array<float, 8>;

/** @brief The engine's diagnostic server: whether it is on, and its path. */
struct diagnostic_server_state {
  bool enabled = false; /**< @brief Whether the server is on. */
  std::string path;     /**< @brief The path it serves under. */
};

/** @brief Tag of zentile::context's constructor that does not open yet. */
struct deferred_t {
  explicit deferred_t() = default; /**< @brief Only the constant zentile::deferred. */
};
/** @brief Passed to zentile::context's constructor: open later, with open(). */
inline constexpr deferred_t deferred{};

/** @brief Tag of the owners' constructors that take over a handle made elsewhere. */
struct adopt_t {
  explicit adopt_t() = default; /**< @brief Only the constant zentile::adopt. */
};
/** @brief Passed to an owner's constructor: own this existing handle. */
inline constexpr adopt_t adopt{};

/** @cond ZENTILE_INTERNAL */
namespace detail {

// Whether a zentile::context is open in this process.
ZENTILE_HPP_PROCESS_WIDE inline std::atomic<bool> context_open{false};

// An opened C context with the owners that use it: they keep it alive until the last
// one is gone, and see a null context once it was closed.
class session {
 public:
  explicit session(zentile_context *raw) noexcept : raw_(raw) {}
  zentile_context *raw() const noexcept { return raw_; }
  void closed() noexcept { raw_ = nullptr; }
  void acquire() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  zentile_context *raw_;
  std::atomic<std::size_t> refs_{1};
};

// A counted reference to a session; null when there is none.
class session_ref {
 public:
  session_ref() noexcept = default;
  explicit session_ref(session *adopted) noexcept : s_(adopted) {}
  session_ref(const session_ref &other) noexcept : s_(other.s_) {
    if (s_ != nullptr) s_->acquire();
  }
  session_ref(session_ref &&other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  session_ref &operator=(session_ref other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~session_ref() {
    if (s_ != nullptr) s_->release();
  }
  session *get() const noexcept { return s_; }
  zentile_context *raw() const noexcept { return s_ != nullptr ? s_->raw() : nullptr; }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  session *s_ = nullptr;
};

// The log callback, type-erased; the context owns it.
class log_sink {
 public:
  virtual ~log_sink() = default;
  virtual void write(const char *line) noexcept = 0;
};

template <class F>
class log_sink_of final : public log_sink {
 public:
  template <class G>
  explicit log_sink_of(G &&f) : f_(std::forward<G>(f)) {}
  void write(const char *line) noexcept override {
    // An exception cannot cross the C library's frames: it ends here.
#if ZENTILE_HPP_EXCEPTIONS
    try {
      f_(std::string_view(line));
    } catch (...) {}
#else
    f_(std::string_view(line));
#endif
  }

 private:
  F f_;
};

inline void log_trampoline(void *sink, const char *line) {
  static_cast<log_sink *>(sink)->write(line);
}

template <class T>
inline constexpr bool is_byte_v = std::is_same_v<T, unsigned char> || std::is_same_v<T, std::byte>;

// A contiguous range of bytes: std::data gives a pointer to one-byte samples.
template <class R, class = void>
struct is_byte_range : std::false_type {};
template <class R>
struct is_byte_range<R, std::void_t<decltype(std::data(std::declval<const R &>())),
                                    decltype(std::size(std::declval<const R &>()))>>
    : std::bool_constant<std::is_pointer_v<decltype(std::data(std::declval<const R &>()))> &&
                         is_byte_v<std::remove_cv_t<std::remove_pointer_t<decltype(std::data(
                             std::declval<const R &>()))>>>> {};
template <class R>
inline constexpr bool is_byte_range_v = is_byte_range<R>::value;

template <class R>
const std::uint8_t *bytes_of(const R &range) noexcept {
  return reinterpret_cast<const std::uint8_t *>(std::data(range));
}

#if ZENTILE_HPP_EXCEPTIONS
// Runs `body` with an error code and throws what it sets, naming `what`.
template <class F>
auto or_throw(const char *what, F &&body) {
  std::error_code ec;
  if constexpr (std::is_void_v<decltype(body(ec))>) {
    body(ec);
    if (ec) throw error(ec, what);
  } else {
    auto result = body(ec);
    if (ec) throw error(ec, what);
    return result;
  }
}
#endif

}  // namespace detail
/** @endcond */

template <class Kind>
class resource;

/**
 * @brief The application's connection to the engine: opens the library and closes it.
 *
 * Move-only. One may be open in the process at a time. Use it from one thread at a
 * time, as the C context.
 */
class context {
 public:
#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Opens: zentile_open.
   * @throws zentile::error with std::errc::device_or_resource_busy when a context is
   *         open in the process already (nothing is called then), or the status of
   *         zentile_open.
   */
  context() { open(); }
#endif
  /** @brief A context not open yet: open() opens it. */
  explicit context(deferred_t) noexcept {}
  /**
   * @brief Opens, without throwing.
   * @param ec the outcome, as of open(std::error_code &).
   */
  explicit context(std::error_code &ec) noexcept { open(ec); }
  /** @brief Closes if open; a failure of zentile_close is not reported. */
  ~context() { close_quietly(); }

  /**
   * @brief Takes over @p other's open context and log callback; @p other is then not open.
   * @param other the context moved from.
   */
  context(context &&other) noexcept
      : session_(std::move(other.session_)), log_(std::move(other.log_)) {}
  /**
   * @brief Closes this one if open, then takes over @p other's.
   * @param other the context moved from.
   * @return this context.
   */
  context &operator=(context &&other) noexcept {
    if (this != &other) {
      close_quietly();
      session_ = std::move(other.session_);
      log_ = std::move(other.log_);
    }
    return *this;
  }
  context(const context &) = delete;
  context &operator=(const context &) = delete;

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Opens: zentile_open, then installs the log callback if one was set.
   * @throws zentile::error with std::errc::device_or_resource_busy when this or another
   *         context is open in the process (nothing is called then), or the status of
   *         zentile_open (zentile::errc::no_endpoint when no engine answers).
   */
  void open() {
    detail::or_throw("zentile_open", [&](std::error_code &ec) { open(ec); });
  }
#endif
  /**
   * @brief Opens, without throwing.
   * @param ec std::errc::device_or_resource_busy when this or another context is open in
   *           the process (nothing is called then), else the status of zentile_open.
   */
  void open(std::error_code &ec) noexcept {
    bool expected = false;
    if (session_ || !detail::context_open.compare_exchange_strong(expected, true)) {
      ec = std::make_error_code(std::errc::device_or_resource_busy);
      return;
    }
    zentile_context *raw = nullptr;
    ec = to_error_code(zentile_open(nullptr, &raw));
    if (ec) {
      detail::context_open = false;
      return;
    }
    auto *opened = new (std::nothrow) detail::session(raw);
    if (opened == nullptr) {
      zentile_close(raw);
      detail::context_open = false;
      ec = std::make_error_code(std::errc::not_enough_memory);
      return;
    }
    session_ = detail::session_ref(opened);
    if (log_) zentile_set_log_cb(raw, detail::log_trampoline, log_.get());
  }

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Closes: zentile_close. The context is closed afterwards even when this throws;
   *        nothing happens when it is not open.
   * @throws zentile::error with the status of zentile_close.
   */
  void close() {
    detail::or_throw("zentile_close", [&](std::error_code &ec) { close(ec); });
  }
#endif
  /**
   * @brief Closes, without throwing.
   * @param ec the status of zentile_close; cleared when the context was not open.
   */
  void close(std::error_code &ec) noexcept {
    ec.clear();
    if (!session_) return;
    ec = to_error_code(zentile_close(session_.raw()));
    session_.get()->closed();
    session_ = detail::session_ref();
    detail::context_open = false;
  }

  /**
   * @brief Whether the context is open.
   * @return true from a successful open to the close.
   */
  bool is_open() const noexcept { return static_cast<bool>(session_); }
  /**
   * @brief The C context, for the functions of zentile.h.
   * @return it, or null when not open.
   */
  zentile_context *get() const noexcept { return session_.raw(); }

  /**
   * @brief Installs a log callback: zentile_set_log_cb. The context keeps it (moved or
   *        copied in) until it is replaced, cleared or the context is destroyed, also
   *        across close and open.
   *
   * It is called with each log line, as a std::string_view valid during the call, on
   * the calling thread inside the failed call. An exception it throws ends in the
   * wrapper: it cannot cross the C library.
   * @param callback anything callable with a std::string_view.
   */
  template <class F,
            std::enable_if_t<std::is_invocable_v<std::decay_t<F> &, std::string_view>, int> = 0>
  void set_log(F &&callback) {
    std::unique_ptr<detail::log_sink> next(
        new detail::log_sink_of<std::decay_t<F>>(std::forward<F>(callback)));
    // The library takes the new one before the old one goes.
    if (session_) zentile_set_log_cb(session_.raw(), detail::log_trampoline, next.get());
    log_ = std::move(next);
  }
  /** @brief Removes the log callback: zentile_set_log_cb with null. */
  void clear_log() noexcept {
    if (session_) zentile_set_log_cb(session_.raw(), nullptr, nullptr);
    log_.reset();
  }

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Switches the engine's diagnostic server: zentile_diag_set_server_enabled.
   * @param enabled the new state.
   * @param path the path to serve under. One with a zero byte inside is refused with
   *             std::errc::invalid_argument, since the C function would cut it there.
   * @throws zentile::error with the status.
   */
  void set_diagnostic_server(bool enabled, std::string_view path) {
    detail::or_throw("zentile_diag_set_server_enabled",
                     [&](std::error_code &ec) { set_diagnostic_server(enabled, path, ec); });
  }
#endif
  /**
   * @copydoc set_diagnostic_server(bool, std::string_view)
   * @param ec the status; cleared on success.
   */
  void set_diagnostic_server(bool enabled, std::string_view path, std::error_code &ec) {
    if (path.find('\0') != std::string_view::npos) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    const std::string terminated(path);
    ec = to_error_code(zentile_diag_set_server_enabled(get(), enabled, terminated.c_str()));
  }

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Reads the diagnostic server's state and path: zentile_diag_get_server_path,
   *        called again with a larger buffer when the path is longer than 255 bytes.
   * @return the state and the path, up to its first zero byte.
   * @throws zentile::error with the status.
   */
  diagnostic_server_state diagnostic_server() const {
    return detail::or_throw("zentile_diag_get_server_path",
                            [&](std::error_code &ec) { return diagnostic_server(ec); });
  }
#endif
  /**
   * @copydoc diagnostic_server() const
   * @param ec the status; cleared on success.
   */
  diagnostic_server_state diagnostic_server(std::error_code &ec) const {
    diagnostic_server_state state;
    std::string buffer(256, '\0');
    // The path may grow between two calls; a few tries bound the loop.
    for (int attempt = 0; attempt < 4; ++attempt) {
      bool enabled = false;
      std::size_t length = 0;
      ec = to_error_code(
          zentile_diag_get_server_path(get(), &enabled, buffer.data(), buffer.size(), &length));
      if (ec) return {};
      state.enabled = enabled;
      if (length <= buffer.size()) break;
      buffer.assign(length, '\0');
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    state.path = std::move(buffer);
    return state;
  }

 private:
  template <class Kind>
  friend class resource;

  void close_quietly() noexcept {
    std::error_code ignored;
    close(ignored);
  }

  detail::session_ref session_;
  std::unique_ptr<detail::log_sink> log_;
};

/** @cond ZENTILE_INTERNAL */
namespace detail {

struct view_kind {
  static zentile_status create(zentile_context *c, zentile_view *h) noexcept {
    return zentile_create_view(c, h);
  }
  static zentile_status destroy(zentile_context *c, zentile_view h) noexcept {
    return zentile_destroy_view(c, h);
  }
  static constexpr const char *create_name = "zentile_create_view";
  static constexpr const char *destroy_name = "zentile_destroy_view";
};
struct sprite_kind {
  static zentile_status create(zentile_context *c, zentile_sprite *h) noexcept {
    return zentile_create_sprite(c, h);
  }
  static zentile_status destroy(zentile_context *c, zentile_sprite h) noexcept {
    return zentile_destroy_sprite(c, h);
  }
  static constexpr const char *create_name = "zentile_create_sprite";
  static constexpr const char *destroy_name = "zentile_destroy_sprite";
};
struct material_kind {
  static zentile_status create(zentile_context *c, zentile_material *h) noexcept {
    return zentile_create_material(c, h);
  }
  static zentile_status destroy(zentile_context *c, zentile_material h) noexcept {
    return zentile_destroy_material(c, h);
  }
  static constexpr const char *create_name = "zentile_create_material";
  static constexpr const char *destroy_name = "zentile_destroy_material";
};
struct texture_kind {
  static zentile_status create(zentile_context *c, zentile_texture *h) noexcept {
    return zentile_create_texture(c, h);
  }
  static zentile_status destroy(zentile_context *c, zentile_texture h) noexcept {
    return zentile_destroy_texture(c, h);
  }
  static constexpr const char *create_name = "zentile_create_texture";
  static constexpr const char *destroy_name = "zentile_destroy_texture";
};

}  // namespace detail
/** @endcond */

/**
 * @brief What every owner of an engine resource does: create it, own its handle, move,
 *        destroy it at the end of its scope. zentile::view, zentile::sprite,
 *        zentile::material and zentile::texture add the calls of their kind.
 * @tparam Kind the resource kind (internal).
 */
template <class Kind>
class resource {
 public:
  /** @brief An owner of nothing; its calls give zentile::errc::not_initialized. */
  resource() noexcept = default;
#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Creates a resource through @p ctx: zentile_create_view (or _sprite,
   *        _material, _texture).
   * @param ctx an open context.
   * @throws zentile::error with the status (zentile::errc::not_initialized when @p ctx
   *         is not open).
   */
  explicit resource(context &ctx) {
    detail::or_throw(Kind::create_name, [&](std::error_code &ec) { create(ctx, ec); });
  }
#endif
  /**
   * @brief Creates a resource, without throwing; on failure the owner owns nothing.
   * @param ctx an open context.
   * @param ec the status; cleared on success.
   */
  resource(context &ctx, std::error_code &ec) noexcept { create(ctx, ec); }
  /**
   * @brief Takes over a handle made elsewhere (by the C API, or released by another
   *        owner), to be destroyed through @p ctx.
   * @param ctx an open context; when it is not, the owner owns nothing.
   * @param handle the engine's handle.
   */
  resource(context &ctx, adopt_t, std::uint64_t handle) noexcept
      : session_(ctx.session_), handle_(ctx.session_ ? handle : 0) {}
  /** @brief Destroys the resource if it owns one; a failure is not reported. */
  ~resource() { destroy_quietly(); }

  /**
   * @brief Takes over @p other's resource; @p other then owns nothing.
   * @param other the owner moved from.
   */
  resource(resource &&other) noexcept
      : session_(std::move(other.session_)), handle_(std::exchange(other.handle_, 0)) {}
  /**
   * @brief Destroys this owner's resource, then takes over @p other's.
   * @param other the owner moved from.
   * @return this owner.
   */
  resource &operator=(resource &&other) noexcept {
    if (this != &other) {
      destroy_quietly();
      session_ = std::move(other.session_);
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  resource(const resource &) = delete;
  resource &operator=(const resource &) = delete;

  /**
   * @brief The engine's handle, for the C API or for comparison.
   * @return it; 0 when the owner owns nothing.
   */
  std::uint64_t get() const noexcept { return handle_; }
  /**
   * @brief Whether the owner owns a resource.
   * @return true from creation or adoption to destroy(), release() or a move away.
   */
  explicit operator bool() const noexcept { return static_cast<bool>(session_); }
  /**
   * @brief Gives up the resource without destroying it.
   * @return its handle (0 when the owner owned nothing); the owner then owns nothing.
   */
  std::uint64_t release() noexcept {
    session_ = detail::session_ref();
    return std::exchange(handle_, 0);
  }

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Destroys the resource now: zentile_destroy_view (or _sprite, _material,
   *        _texture). The owner owns nothing afterwards, also when this throws; nothing
   *        happens when it owned nothing.
   * @throws zentile::error with the status.
   */
  void destroy() {
    detail::or_throw(Kind::destroy_name, [&](std::error_code &ec) { destroy(ec); });
  }
#endif
  /**
   * @brief Destroys the resource now, without throwing. The owner owns nothing
   *        afterwards.
   * @param ec the status; cleared when it owned nothing.
   */
  void destroy(std::error_code &ec) noexcept {
    ec.clear();
    if (!session_) return;
    ec = to_error_code(Kind::destroy(session_.raw(), handle_));
    release();
  }

 protected:
  /**
   * @brief The C context the resource's calls go through.
   * @return it; null when the owner owns nothing or its context was closed, which the
   *         C functions answer with ZENTILE_ERR_NOT_INITIALIZED.
   */
  zentile_context *raw_context() const noexcept { return session_.raw(); }

 private:
  void create(context &ctx, std::error_code &ec) noexcept {
    std::uint64_t handle = 0;
    ec = to_error_code(Kind::create(ctx.session_.raw(), &handle));
    if (ec) return;
    session_ = ctx.session_;
    handle_ = handle;
  }
  void destroy_quietly() noexcept {
    std::error_code ignored;
    destroy(ignored);
  }

  detail::session_ref session_;
  std::uint64_t handle_ = 0;
};

class sprite;

/** @brief A view: a rectangle placed on the desktop that holds sprites. */
class view : public resource<detail::view_kind> {
 public:
  using resource::resource;

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Enables or disables the view: zentile_set_view_enabled.
   * @param enabled the new state.
   * @throws zentile::error with the status.
   */
  void set_enabled(bool enabled) {
    detail::or_throw("zentile_set_view_enabled",
                     [&](std::error_code &ec) { set_enabled(enabled, ec); });
  }
  /**
   * @brief Whether the view is enabled: zentile_is_view_enabled.
   * @return the state.
   * @throws zentile::error with the status.
   */
  bool enabled() const {
    return detail::or_throw("zentile_is_view_enabled",
                            [&](std::error_code &ec) { return enabled(ec); });
  }
  /**
   * @brief Places the view on the desktop: zentile_set_view_position_on_desktop.
   * @param position the position, in the engine's desktop coordinates.
   * @throws zentile::error with the status.
   */
  void set_position(point position) {
    detail::or_throw("zentile_set_view_position_on_desktop",
                     [&](std::error_code &ec) { set_position(position, ec); });
  }
  /**
   * @brief The view's position on the desktop: zentile_get_view_position.
   * @return the position.
   * @throws zentile::error with the status.
   */
  point position() const {
    return detail::or_throw("zentile_get_view_position",
                            [&](std::error_code &ec) { return position(ec); });
  }
  /**
   * @brief Sets the view's size: zentile_set_view_size.
   * @param width the width.
   * @param height the height.
   * @throws zentile::error with the status.
   */
  void set_size(std::int32_t width, std::int32_t height) {
    detail::or_throw("zentile_set_view_size",
                     [&](std::error_code &ec) { set_size(width, height, ec); });
  }
  /**
   * @brief The view's size: zentile_get_view_size.
   * @return the size.
   * @throws zentile::error with the status.
   */
  extent size() const {
    return detail::or_throw("zentile_get_view_size", [&](std::error_code &ec) { return size(ec); });
  }
  /**
   * @brief Places a sprite in the view: zentile_add_sprite.
   * @param s the sprite.
   * @throws zentile::error with the status.
   */
  void add(const zentile::sprite &s) {
    detail::or_throw("zentile_add_sprite", [&](std::error_code &ec) { add(s, ec); });
  }
  /**
   * @brief Takes a sprite out of the view: zentile_remove_sprite.
   * @param s the sprite.
   * @throws zentile::error with the status.
   */
  void remove(const zentile::sprite &s) {
    detail::or_throw("zentile_remove_sprite", [&](std::error_code &ec) { remove(s, ec); });
  }
  /**
   * @brief Whether the view holds a sprite: zentile_contains_sprite.
   * @param s the sprite.
   * @return whether it does.
   * @throws zentile::error with the status.
   */
  bool contains(const zentile::sprite &s) const {
    return detail::or_throw("zentile_contains_sprite",
                            [&](std::error_code &ec) { return contains(s, ec); });
  }
  /**
   * @brief How many sprites the view holds: zentile_get_sprite_count.
   * @return the count.
   * @throws zentile::error with the status.
   */
  std::int32_t sprite_count() const {
    return detail::or_throw("zentile_get_sprite_count",
                            [&](std::error_code &ec) { return sprite_count(ec); });
  }
#endif

  /**
   * @copydoc set_enabled(bool)
   * @param ec the status; cleared on success.
   */
  void set_enabled(bool enabled, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_view_enabled(raw_context(), get(), enabled));
  }
  /**
   * @copydoc enabled() const
   * @param ec the status; cleared on success.
   */
  bool enabled(std::error_code &ec) const noexcept {
    bool result = false;
    ec = to_error_code(zentile_is_view_enabled(raw_context(), get(), &result));
    return ec ? false : result;
  }
  /**
   * @copydoc set_position(point)
   * @param ec the status; cleared on success.
   */
  void set_position(point position, std::error_code &ec) noexcept {
    ec = to_error_code(
        zentile_set_view_position_on_desktop(raw_context(), get(), position.x, position.y));
  }
  /**
   * @copydoc position() const
   * @param ec the status; cleared on success.
   */
  point position(std::error_code &ec) const noexcept {
    point result;
    ec = to_error_code(zentile_get_view_position(raw_context(), get(), &result.x, &result.y));
    return ec ? point{} : result;
  }
  /**
   * @copydoc set_size(std::int32_t, std::int32_t)
   * @param ec the status; cleared on success.
   */
  void set_size(std::int32_t width, std::int32_t height, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_view_size(raw_context(), get(), width, height));
  }
  /**
   * @copydoc size() const
   * @param ec the status; cleared on success.
   */
  extent size(std::error_code &ec) const noexcept {
    extent result;
    ec = to_error_code(zentile_get_view_size(raw_context(), get(), &result.width, &result.height));
    return ec ? extent{} : result;
  }
  /**
   * @copydoc add(const zentile::sprite &)
   * @param ec the status; cleared on success.
   */
  void add(const zentile::sprite &s, std::error_code &ec) noexcept;
  /**
   * @copydoc remove(const zentile::sprite &)
   * @param ec the status; cleared on success.
   */
  void remove(const zentile::sprite &s, std::error_code &ec) noexcept;
  /**
   * @copydoc contains(const zentile::sprite &) const
   * @param ec the status; cleared on success.
   */
  bool contains(const zentile::sprite &s, std::error_code &ec) const noexcept;
  /**
   * @copydoc sprite_count() const
   * @param ec the status; cleared on success.
   */
  std::int32_t sprite_count(std::error_code &ec) const noexcept {
    std::int32_t result = 0;
    ec = to_error_code(zentile_get_sprite_count(raw_context(), get(), &result));
    return ec ? 0 : result;
  }
};

class material;

/** @brief A sprite: a positioned, sized, rotated and layered shape inside views. */
class sprite : public resource<detail::sprite_kind> {
 public:
  using resource::resource;

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Enables or disables the sprite: zentile_set_sprite_enabled.
   * @param enabled the new state.
   * @throws zentile::error with the status.
   */
  void set_enabled(bool enabled) {
    detail::or_throw("zentile_set_sprite_enabled",
                     [&](std::error_code &ec) { set_enabled(enabled, ec); });
  }
  /**
   * @brief Whether the sprite is enabled: zentile_is_sprite_enabled.
   * @return the state.
   * @throws zentile::error with the status.
   */
  bool enabled() const {
    return detail::or_throw("zentile_is_sprite_enabled",
                            [&](std::error_code &ec) { return enabled(ec); });
  }
  /**
   * @brief Moves the sprite: zentile_set_sprite_position.
   * @param position the new position.
   * @throws zentile::error with the status.
   */
  void set_position(point position) {
    detail::or_throw("zentile_set_sprite_position",
                     [&](std::error_code &ec) { set_position(position, ec); });
  }
  /**
   * @brief The sprite's position: zentile_get_sprite_position.
   * @return the position.
   * @throws zentile::error with the status.
   */
  point position() const {
    return detail::or_throw("zentile_get_sprite_position",
                            [&](std::error_code &ec) { return position(ec); });
  }
  /**
   * @brief Sets the sprite's size: zentile_set_sprite_size.
   * @param width the width.
   * @param height the height.
   * @throws zentile::error with the status.
   */
  void set_size(std::int32_t width, std::int32_t height) {
    detail::or_throw("zentile_set_sprite_size",
                     [&](std::error_code &ec) { set_size(width, height, ec); });
  }
  /**
   * @brief The sprite's size: zentile_get_sprite_size.
   * @return the size.
   * @throws zentile::error with the status.
   */
  extent size() const {
    return detail::or_throw("zentile_get_sprite_size",
                            [&](std::error_code &ec) { return size(ec); });
  }
  /**
   * @brief Turns the sprite: zentile_set_sprite_rotation.
   * @param theta the angle.
   * @param pivot the point it turns about, in the sprite's own units.
   * @throws zentile::error with the status.
   */
  void set_rotation(float theta, point pivot) {
    detail::or_throw("zentile_set_sprite_rotation",
                     [&](std::error_code &ec) { set_rotation(theta, pivot, ec); });
  }
  /**
   * @brief The sprite's angle: zentile_get_sprite_theta.
   * @return the angle.
   * @throws zentile::error with the status.
   */
  float theta() const {
    return detail::or_throw("zentile_get_sprite_theta",
                            [&](std::error_code &ec) { return theta(ec); });
  }
  /**
   * @brief The point the sprite turns about: zentile_get_sprite_pivot.
   * @return the pivot.
   * @throws zentile::error with the status.
   */
  point pivot() const {
    return detail::or_throw("zentile_get_sprite_pivot",
                            [&](std::error_code &ec) { return pivot(ec); });
  }
  /**
   * @brief Gives the sprite a material: zentile_set_sprite_material.
   * @param m the material.
   * @throws zentile::error with the status.
   */
  void set_material(const zentile::material &m) {
    detail::or_throw("zentile_set_sprite_material",
                     [&](std::error_code &ec) { set_material(m, ec); });
  }
  /**
   * @brief Takes the sprite's material away: zentile_remove_sprite_material.
   * @throws zentile::error with the status.
   */
  void remove_material() {
    detail::or_throw("zentile_remove_sprite_material",
                     [&](std::error_code &ec) { remove_material(ec); });
  }
  /**
   * @brief The sprite's material: zentile_get_sprite_material.
   * @return its handle (compare with zentile::material::get()), 0 for none.
   * @throws zentile::error with the status.
   */
  zentile_material material() const {
    return detail::or_throw("zentile_get_sprite_material",
                            [&](std::error_code &ec) { return material(ec); });
  }
  /**
   * @brief Sets the sprite's depth: zentile_set_sprite_depth.
   * @param depth the depth.
   * @throws zentile::error with the status.
   */
  void set_depth(float depth) {
    detail::or_throw("zentile_set_sprite_depth",
                     [&](std::error_code &ec) { set_depth(depth, ec); });
  }
  /**
   * @brief The sprite's depth: zentile_get_sprite_depth.
   * @return the depth.
   * @throws zentile::error with the status.
   */
  float depth() const {
    return detail::or_throw("zentile_get_sprite_depth",
                            [&](std::error_code &ec) { return depth(ec); });
  }
#endif

  /**
   * @copydoc set_enabled(bool)
   * @param ec the status; cleared on success.
   */
  void set_enabled(bool enabled, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_sprite_enabled(raw_context(), get(), enabled));
  }
  /**
   * @copydoc enabled() const
   * @param ec the status; cleared on success.
   */
  bool enabled(std::error_code &ec) const noexcept {
    bool result = false;
    ec = to_error_code(zentile_is_sprite_enabled(raw_context(), get(), &result));
    return ec ? false : result;
  }
  /**
   * @copydoc set_position(point)
   * @param ec the status; cleared on success.
   */
  void set_position(point position, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_sprite_position(raw_context(), get(), position.x, position.y));
  }
  /**
   * @copydoc position() const
   * @param ec the status; cleared on success.
   */
  point position(std::error_code &ec) const noexcept {
    point result;
    ec = to_error_code(zentile_get_sprite_position(raw_context(), get(), &result.x, &result.y));
    return ec ? point{} : result;
  }
  /**
   * @copydoc set_size(std::int32_t, std::int32_t)
   * @param ec the status; cleared on success.
   */
  void set_size(std::int32_t width, std::int32_t height, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_sprite_size(raw_context(), get(), width, height));
  }
  /**
   * @copydoc size() const
   * @param ec the status; cleared on success.
   */
  extent size(std::error_code &ec) const noexcept {
    extent result;
    ec =
        to_error_code(zentile_get_sprite_size(raw_context(), get(), &result.width, &result.height));
    return ec ? extent{} : result;
  }
  /**
   * @copydoc set_rotation(float, point)
   * @param ec the status; cleared on success.
   */
  void set_rotation(float theta, point pivot, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_sprite_rotation(raw_context(), get(), theta, pivot.x, pivot.y));
  }
  /**
   * @copydoc theta() const
   * @param ec the status; cleared on success.
   */
  float theta(std::error_code &ec) const noexcept {
    float result = 0;
    ec = to_error_code(zentile_get_sprite_theta(raw_context(), get(), &result));
    return ec ? 0.0f : result;
  }
  /**
   * @copydoc pivot() const
   * @param ec the status; cleared on success.
   */
  point pivot(std::error_code &ec) const noexcept {
    point result;
    ec = to_error_code(zentile_get_sprite_pivot(raw_context(), get(), &result.x, &result.y));
    return ec ? point{} : result;
  }
  /**
   * @copydoc set_material(const zentile::material &)
   * @param ec the status; cleared on success.
   */
  void set_material(const zentile::material &m, std::error_code &ec) noexcept;
  /**
   * @copydoc remove_material()
   * @param ec the status; cleared on success.
   */
  void remove_material(std::error_code &ec) noexcept {
    ec = to_error_code(zentile_remove_sprite_material(raw_context(), get()));
  }
  /**
   * @copydoc material() const
   * @param ec the status; cleared on success.
   */
  zentile_material material(std::error_code &ec) const noexcept {
    zentile_material result = 0;
    ec = to_error_code(zentile_get_sprite_material(raw_context(), get(), &result));
    return ec ? 0 : result;
  }
  /**
   * @copydoc set_depth(float)
   * @param ec the status; cleared on success.
   */
  void set_depth(float depth, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_sprite_depth(raw_context(), get(), depth));
  }
  /**
   * @copydoc depth() const
   * @param ec the status; cleared on success.
   */
  float depth(std::error_code &ec) const noexcept {
    float result = 0;
    ec = to_error_code(zentile_get_sprite_depth(raw_context(), get(), &result));
    return ec ? 0.0f : result;
  }
};

inline void view::add(const zentile::sprite &s, std::error_code &ec) noexcept {
  ec = to_error_code(zentile_add_sprite(raw_context(), get(), s.get()));
}
inline void view::remove(const zentile::sprite &s, std::error_code &ec) noexcept {
  ec = to_error_code(zentile_remove_sprite(raw_context(), get(), s.get()));
}
inline bool view::contains(const zentile::sprite &s, std::error_code &ec) const noexcept {
  bool result = false;
  ec = to_error_code(zentile_contains_sprite(raw_context(), get(), s.get(), &result));
  return ec ? false : result;
}

class texture;

/**
 * @brief A material: textures in numbered slots, each with a UV array and a wrapping
 *        mode. Which slots exist is the engine's to say.
 */
class material : public resource<detail::material_kind> {
 public:
  using resource::resource;

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Puts a texture into a slot: zentile_add_material_texture.
   * @param slot the slot.
   * @param t the texture.
   * @throws zentile::error with the status.
   */
  void set_texture(std::int32_t slot, const zentile::texture &t) {
    detail::or_throw("zentile_add_material_texture",
                     [&](std::error_code &ec) { set_texture(slot, t, ec); });
  }
  /**
   * @brief Empties a slot: zentile_remove_material_texture.
   * @param slot the slot.
   * @throws zentile::error with the status.
   */
  void remove_texture(std::int32_t slot) {
    detail::or_throw("zentile_remove_material_texture",
                     [&](std::error_code &ec) { remove_texture(slot, ec); });
  }
  /**
   * @brief Which texture sits in a slot: zentile_get_material_texture.
   * @param slot the slot.
   * @return its handle (compare with zentile::texture::get()), 0 for none.
   * @throws zentile::error with the status.
   */
  zentile_texture texture(std::int32_t slot) const {
    return detail::or_throw("zentile_get_material_texture",
                            [&](std::error_code &ec) { return texture(slot, ec); });
  }
  /**
   * @brief Sets a slot's UV array: zentile_set_material_uv.
   * @param slot the slot.
   * @param uv the 8 values, sent as they are.
   * @throws zentile::error with the status.
   */
  void set_uv(std::int32_t slot, const uv_array &uv) {
    detail::or_throw("zentile_set_material_uv", [&](std::error_code &ec) { set_uv(slot, uv, ec); });
  }
  /**
   * @brief A slot's UV array: zentile_get_material_uv.
   * @param slot the slot.
   * @return the engine's values; zeros past those it sent, if it sent fewer than 8.
   * @throws zentile::error with the status.
   */
  uv_array uv(std::int32_t slot) const {
    return detail::or_throw("zentile_get_material_uv",
                            [&](std::error_code &ec) { return uv(slot, ec); });
  }
  /**
   * @brief Sets a slot's wrapping mode: zentile_set_material_wrapping_mode.
   * @param slot the slot.
   * @param mode the mode; its values are the engine's.
   * @throws zentile::error with the status.
   */
  void set_wrapping_mode(std::int32_t slot, std::int32_t mode) {
    detail::or_throw("zentile_set_material_wrapping_mode",
                     [&](std::error_code &ec) { set_wrapping_mode(slot, mode, ec); });
  }
  /**
   * @brief A slot's wrapping mode: zentile_get_material_wrapping_mode.
   * @param slot the slot.
   * @return the mode.
   * @throws zentile::error with the status.
   */
  std::int32_t wrapping_mode(std::int32_t slot) const {
    return detail::or_throw("zentile_get_material_wrapping_mode",
                            [&](std::error_code &ec) { return wrapping_mode(slot, ec); });
  }
#endif

  /**
   * @copydoc set_texture(std::int32_t, const zentile::texture &)
   * @param ec the status; cleared on success.
   */
  void set_texture(std::int32_t slot, const zentile::texture &t, std::error_code &ec) noexcept;
  /**
   * @copydoc remove_texture(std::int32_t)
   * @param ec the status; cleared on success.
   */
  void remove_texture(std::int32_t slot, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_remove_material_texture(raw_context(), get(), slot));
  }
  /**
   * @copydoc texture(std::int32_t) const
   * @param ec the status; cleared on success.
   */
  zentile_texture texture(std::int32_t slot, std::error_code &ec) const noexcept {
    zentile_texture result = 0;
    ec = to_error_code(zentile_get_material_texture(raw_context(), get(), slot, &result));
    return ec ? 0 : result;
  }
  /**
   * @copydoc set_uv(std::int32_t, const uv_array &)
   * @param ec the status; cleared on success.
   */
  void set_uv(std::int32_t slot, const uv_array &uv, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_material_uv(raw_context(), get(), slot, uv.data()));
  }
  /**
   * @copydoc uv(std::int32_t) const
   * @param ec the status; cleared on success.
   */
  uv_array uv(std::int32_t slot, std::error_code &ec) const noexcept {
    uv_array result{};
    ec = to_error_code(zentile_get_material_uv(raw_context(), get(), slot, result.data()));
    return ec ? uv_array{} : result;
  }
  /**
   * @copydoc set_wrapping_mode(std::int32_t, std::int32_t)
   * @param ec the status; cleared on success.
   */
  void set_wrapping_mode(std::int32_t slot, std::int32_t mode, std::error_code &ec) noexcept {
    ec = to_error_code(zentile_set_material_wrapping_mode(raw_context(), get(), slot, mode));
  }
  /**
   * @copydoc wrapping_mode(std::int32_t) const
   * @param ec the status; cleared on success.
   */
  std::int32_t wrapping_mode(std::int32_t slot, std::error_code &ec) const noexcept {
    std::int32_t result = 0;
    ec = to_error_code(zentile_get_material_wrapping_mode(raw_context(), get(), slot, &result));
    return ec ? 0 : result;
  }
};

inline void sprite::set_material(const zentile::material &m, std::error_code &ec) noexcept {
  ec = to_error_code(zentile_set_sprite_material(raw_context(), get(), m.get()));
}

/** @brief A texture: a width-by-height grid of one-byte samples, row by row. */
class texture : public resource<detail::texture_kind> {
 public:
  using resource::resource;

#if ZENTILE_HPP_EXCEPTIONS
  /**
   * @brief Gives the texture a size and all its samples: zentile_set_texture_data.
   * @param width the width.
   * @param height the height.
   * @param bytes a contiguous range of `unsigned char` (`std::uint8_t`) or `std::byte`:
   *              a std::vector, std::array, std::span, C array... A range whose length is
   *              not width × height (or a negative width or height) is refused with
   *              zentile::errc::texture_length before anything is sent.
   * @throws zentile::error with the status.
   */
  template <class Bytes, std::enable_if_t<detail::is_byte_range_v<Bytes>, int> = 0>
  void set_data(std::int32_t width, std::int32_t height, const Bytes &bytes) {
    detail::or_throw("zentile_set_texture_data",
                     [&](std::error_code &ec) { set_data(width, height, bytes, ec); });
  }
  /**
   * @brief Gives the texture a size and all its samples from a pointer and a length:
   *        zentile_set_texture_data.
   * @param width the width.
   * @param height the height.
   * @param data @p length bytes; null gives the engine no bytes.
   * @param length how many bytes @p data holds: width × height, or the call is refused
   *               with zentile::errc::texture_length before anything is sent.
   * @throws zentile::error with the status.
   */
  void set_data(std::int32_t width, std::int32_t height, const std::uint8_t *data,
                std::size_t length) {
    detail::or_throw("zentile_set_texture_data",
                     [&](std::error_code &ec) { set_data(width, height, data, length, ec); });
  }
  /**
   * @brief The texture's size: zentile_get_texture_size.
   * @return the size last set.
   * @throws zentile::error with the status.
   */
  extent size() const {
    return detail::or_throw("zentile_get_texture_size",
                            [&](std::error_code &ec) { return size(ec); });
  }
  /**
   * @brief Overwrites part of the samples: zentile_set_texture_data_partial.
   * @param offset the first sample byte to overwrite.
   * @param bytes a contiguous range of bytes, as for set_data(); one longer than the C
   *              function's 32-bit length is refused with zentile::errc::client before
   *              anything is sent.
   * @throws zentile::error with the status.
   */
  template <class Bytes, std::enable_if_t<detail::is_byte_range_v<Bytes>, int> = 0>
  void set_data_partial(std::uint32_t offset, const Bytes &bytes) {
    detail::or_throw("zentile_set_texture_data_partial",
                     [&](std::error_code &ec) { set_data_partial(offset, bytes, ec); });
  }
  /**
   * @brief How many sample bytes the texture holds: zentile_get_texture_data_size.
   * @return the byte count.
   * @throws zentile::error with the status.
   */
  std::uint32_t data_size() const {
    return detail::or_throw("zentile_get_texture_data_size",
                            [&](std::error_code &ec) { return data_size(ec); });
  }
#endif

  /**
   * @copydoc set_data(std::int32_t, std::int32_t, const Bytes &)
   * @param ec the status; cleared on success.
   */
  template <class Bytes, std::enable_if_t<detail::is_byte_range_v<Bytes>, int> = 0>
  void set_data(std::int32_t width, std::int32_t height, const Bytes &bytes,
                std::error_code &ec) noexcept {
    set_data(width, height, detail::bytes_of(bytes), static_cast<std::size_t>(std::size(bytes)),
             ec);
  }
  /**
   * @copydoc set_data(std::int32_t, std::int32_t, const std::uint8_t *, std::size_t)
   * @param ec the status; cleared on success.
   */
  void set_data(std::int32_t width, std::int32_t height, const std::uint8_t *data,
                std::size_t length, std::error_code &ec) noexcept {
    // In 64 bits: two int32 values cannot overflow their product there.
    if (width < 0 || height < 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) !=
            static_cast<std::uint64_t>(length)) {
      ec = errc::texture_length;
      return;
    }
    ec = to_error_code(zentile_set_texture_data(raw_context(), get(), data, width, height));
  }
  /**
   * @copydoc size() const
   * @param ec the status; cleared on success.
   */
  extent size(std::error_code &ec) const noexcept {
    extent result;
    ec = to_error_code(
        zentile_get_texture_size(raw_context(), get(), &result.width, &result.height));
    return ec ? extent{} : result;
  }
  /**
   * @copydoc set_data_partial(std::uint32_t, const Bytes &)
   * @param ec the status; cleared on success.
   */
  template <class Bytes, std::enable_if_t<detail::is_byte_range_v<Bytes>, int> = 0>
  void set_data_partial(std::uint32_t offset, const Bytes &bytes, std::error_code &ec) noexcept {
    const auto length = static_cast<std::size_t>(std::size(bytes));
    if (length > std::numeric_limits<std::uint32_t>::max()) {
      ec = errc::client;
      return;
    }
    ec = to_error_code(zentile_set_texture_data_partial(
        raw_context(), get(), detail::bytes_of(bytes), static_cast<std::uint32_t>(length), offset));
  }
  /**
   * @copydoc data_size() const
   * @param ec the status; cleared on success.
   */
  std::uint32_t data_size(std::error_code &ec) const noexcept {
    std::uint32_t result = 0;
    ec = to_error_code(zentile_get_texture_data_size(raw_context(), get(), &result));
    return ec ? 0u : result;
  }
};

inline void material::set_texture(std::int32_t slot, const zentile::texture &t,
                                  std::error_code &ec) noexcept {
  ec = to_error_code(zentile_add_material_texture(raw_context(), get(), slot, t.get()));
}

}  // namespace zentile

#endif /* ZENTILE_HPP */
