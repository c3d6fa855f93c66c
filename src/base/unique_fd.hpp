#pragma once
// An owned file descriptor: closed when the object goes, moved but never copied. Anything below
// zero means "none".

namespace klv {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what it held (if anything) and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and gives close's error number, 0 when it succeeded or nothing was held (a
    // write's last error can surface only here).
    int close() noexcept;

  private:
    int fd_ = -1;
};

}  // namespace klv
