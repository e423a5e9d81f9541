// failure.h — the two failure exceptions of the whole system, and the lower-level failure kinds
// that the POSIX layer raises.
//
// Util::Fatal stops the run; Util::Transient fails one item, file or operation and the run goes
// on. They live at the bottom of the build so that even the POSIX layer and the value serialiser
// can raise them; twbase/util.h converts the lower-level kinds below into them with a uniform
// message ("Error in <where>:\n<system text> [<call>(<argument>)]").
#pragma once
#include <exception>
#include <string>
#include <utility>

namespace Util {

// Base of the two failures; what() is the message.
class Failure : public std::exception {
 public:
  explicit Failure(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
};

// The run cannot go on.
class Fatal : public Failure {
 public:
  using Failure::Failure;
};

// One item, file or operation failed; the caller skips it and goes on.
class Transient : public Failure {
 public:
  using Failure::Failure;
};

}  // namespace Util

namespace Platform {

// A system call failed: its errno, the plain name of the call and its argument text.
class UnixError : public std::exception {
 public:
  UnixError(int code, std::string call, std::string arg)
      : code_(code), call_(std::move(call)), arg_(std::move(arg)) {
    text_ = call_ + "(" + arg_ + ")";
  }
  int code() const noexcept { return code_; }
  const std::string& call() const noexcept { return call_; }
  const std::string& arg() const noexcept { return arg_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string call_, arg_, text_;
};

// A file or channel operation failed, with a message.
class SysError : public std::exception {
 public:
  explicit SysError(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
};

// A lookup found nothing.
class NotFound : public std::exception {
 public:
  const char* what() const noexcept override { return "Not_found"; }
};

// Input ended.
class EndOfFile : public std::exception {
 public:
  const char* what() const noexcept override { return "End_of_file"; }
};

// An operation got an argument outside its domain.
class InvalidArgument : public std::exception {
 public:
  explicit InvalidArgument(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
};

// A non-blocking operation would block.
class SysBlockedIo : public std::exception {
 public:
  const char* what() const noexcept override { return "Sys_blocked_io"; }
};

}  // namespace Platform
