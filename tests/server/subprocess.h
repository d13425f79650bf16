// Runs a program for a test: pipes for its standard streams, extra
// environment variables, waits with deadlines, and a kill on every path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

class Subprocess {
 public:
  Subprocess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdinFd = in[1];
    stdoutFd = out[0];
    stderrFd = err[0];
  }

  ~Subprocess() {
    if (!status) {
      kill(pid, SIGKILL);
      int ignored;
      waitpid(pid, &ignored, 0);
    }
    for (int fd : {stdinFd, stdoutFd, stderrFd})
      if (fd >= 0) close(fd);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Reads standard output until it contains text; false at the deadline or at
  // the end of the output.
  bool WaitForOutput(const std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.find(text) == std::string::npos) {
      if (!Pump(deadline)) return false;
    }
    return true;
  }

  // Waits for the exit and collects all output; the exit status, or nothing
  // when the process did not end before the deadline.
  std::optional<int> WaitForExit(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Pump(deadline)) {
    }
    while (!status) {
      int raw;
      if (waitpid(pid, &raw, WNOHANG) == pid) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      poll(nullptr, 0, 5);  // the pipes are closed: nothing left to wait on but the exit
    }
    return status;
  }

  // Reads standard output until text appears at or after offset from; the
  // offset of its end, or nothing at the deadline or the end of the output.
  std::optional<size_t> WaitForOutputFrom(size_t from, const std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t at = out.find(text, from);
      if (at != std::string::npos) return at + text.size();
      if (!Pump(deadline)) return std::nullopt;
    }
  }

  // Writes to the program's standard input; false when it is closed.
  bool WriteInput(const std::string& text) {
    size_t done = 0;
    while (stdinFd >= 0 && done < text.size()) {
      const ssize_t n = write(stdinFd, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == text.size();
  }
  // Ends the program's standard input.
  void CloseInput() {
    if (stdinFd >= 0) close(stdinFd);
    stdinFd = -1;
  }
  void Signal(int signal) const {
    if (!status) kill(pid, signal);
  }

  pid_t Pid() const { return pid; }
  const std::string& Stdout() const { return out; }
  const std::string& Stderr() const { return err; }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what is available from both pipes, waiting until the deadline;
  // false when both are closed or the deadline has passed.
  bool Pump(Clock::time_point deadline) {
    pollfd fds[2] = {{stdoutFd, POLLIN, 0}, {stderrFd, POLLIN, 0}};
    if (stdoutFd < 0 && stderrFd < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    ReadFrom(fds[0], stdoutFd, out);
    ReadFrom(fds[1], stderrFd, err);
    return true;
  }

  static void ReadFrom(const pollfd& p, int& fd, std::string& sink) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) return;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid = -1;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  std::string out, err;
  std::optional<int> status;
};
