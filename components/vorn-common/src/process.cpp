#include "vorn_common/process.hpp"

#include "quor_core/cancel.hpp"
#include "vorn_common/text_util.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vorn_common::process {

namespace fs = std::filesystem;

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// How often a waiting parent asks the cancellation check, and how long a child is given to end
// after each signal of `stop_child`.
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::chrono::milliseconds kStopGrace{400};

int decoded_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// True once the child has ended and been reaped (or cannot be waited for any more).
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Large buffers are backed by huge pages where the system allows it: a stream of hundreds of
// megabytes then costs a few hundred page faults instead of a hundred thousand. Only untouched
// memory is advised, before anything is written to it.
void prefer_huge_pages(char* begin, char* end) {
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(huge - 1);
    if (last > first + huge) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// One output stream collected in blocks read straight from the pipe: no staging buffer, and no
// block is ever moved while the stream runs. Blocks double in size up to a bound, so a long
// stream takes few allocations; the text is assembled once, in a string of its exact size.
class StreamSink {
public:
    // One read from `fd` into the spare room of the last block; the read's result.
    ssize_t read_from(int fd) {
        if (blocks_.empty() || used_ == capacity_) grow();
        const ssize_t r = ::read(fd, blocks_.back().get() + used_, capacity_ - used_);
        if (r > 0) used_ += static_cast<std::size_t>(r), total_ += static_cast<std::size_t>(r);
        return r;
    }

    // Everything read, as one string; the blocks are released.
    void take_into(std::string& text) {
        text.clear();
        text.reserve(total_);
        if (total_ > kLargest) prefer_huge_pages(text.data(), text.data() + text.capacity());
        for (std::size_t k = 0; k < blocks_.size(); ++k) {
            const std::size_t size = k + 1 == blocks_.size() ? used_ : block_size(k);
            text.append(blocks_[k].get(), size);
            blocks_[k].reset();
        }
        blocks_.clear();
    }

private:
    static constexpr std::size_t kFirst = std::size_t{1} << 16;
    static constexpr std::size_t kLargest = std::size_t{1} << 26;

    static std::size_t block_size(std::size_t index) { return std::min(kFirst << std::min<std::size_t>(index, 20), kLargest); }

    void grow() {
        capacity_ = block_size(blocks_.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
        prefer_huge_pages(blocks_.back().get(), blocks_.back().get() + capacity_);
        used_ = 0;
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t capacity_ = 0, used_ = 0, total_ = 0;
};

void require_program(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty argument vector");
}

// Starts argv[0] with the argument vector `argv` (no shell, no search), in `working_directory`
// when one is given, with `environment` (empty: this process's), and with `streams` as its
// standard input, output and error (-1: the one of this process). The result of posix_spawn.
int spawn(pid_t& pid, const std::vector<std::string>& argv, const std::optional<std::string>& working_directory,
          const std::vector<std::string>& environment, const std::array<int, 3>& streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target)
        if (streams[target] >= 0) posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    if (working_directory) posix_spawn_file_actions_addchdir_np(&actions, working_directory->c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    char** envp = environment.empty() ? environ : env.data();
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

std::optional<fs::path> search_path(std::initializer_list<std::string_view> names, EmptyPathEntry empty,
                                    const std::function<bool(const fs::path&)>& accept) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() || empty == EmptyPathEntry::working_directory) {
            const fs::path dir{std::string(entry)};
            for (const std::string_view name : names) {
                const fs::path candidate = dir / fs::path(std::string(name));
                std::error_code ec;
                if (fs::is_regular_file(candidate, ec) && (!accept || accept(candidate))) return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::string> find_executable(const std::string& name) {
    const auto found = search_path({name}, EmptyPathEntry::working_directory);
    if (!found) return std::nullopt;
    return text::lossy_utf8(found->string());
}

void stop_child(pid_t pid) noexcept {
    if (pid <= 0) return;
    for (const int sig : {SIGINT, SIGTERM}) {
        if (::kill(pid, sig) != 0 && errno == ESRCH) break;
        if (reaped_within(pid, kStopGrace)) return;
    }
    ::kill(pid, SIGKILL);
    reaped_within(pid, std::chrono::hours(1));
}

namespace {
thread_local WaitHeartbeat* heartbeat = nullptr;
}  // namespace

WaitHeartbeat::WaitHeartbeat(std::chrono::milliseconds period, std::function<void(std::chrono::milliseconds)> beat)
    : period_(period), beat_(std::move(beat)), start_(std::chrono::steady_clock::now()), next_(start_ + period),
      outer_(heartbeat) {
    heartbeat = this;
}

WaitHeartbeat::~WaitHeartbeat() { heartbeat = outer_; }

void WaitHeartbeat::tick() {
    WaitHeartbeat* h = heartbeat;
    if (h == nullptr || !h->beat_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < h->next_) return;
    h->next_ = now + h->period_;
    h->beat_(std::chrono::duration_cast<std::chrono::milliseconds>(now - h->start_));
}

int wait_child(pid_t pid) {
    for (;;) {
        try {
            WaitHeartbeat::tick();
        } catch (...) {
            stop_child(pid);
            throw;
        }
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decoded_status(status);
        if (r < 0 && errno != EINTR) return -1;
        try {
            quor_core::poll_cancel();
        } catch (const quor_core::Cancelled&) {
            stop_child(pid);
            throw;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

CancelledRunCleanup::CancelledRunCleanup(const std::filesystem::path& folder) {
    std::error_code ec;
    folder_ = fs::absolute(folder, ec).lexically_normal();
    if (ec) folder_ = folder;
    // The top-most missing folder on the way down to the work folder.
    for (fs::path p = folder_; !p.empty(); p = p.parent_path()) {
        if (fs::exists(fs::symlink_status(p, ec))) break;
        first_missing_ = p;
        if (p == p.parent_path()) break;
    }
    if (!first_missing_.empty()) return;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) present_.insert(it->path().filename());
}

void CancelledRunCleanup::remove_added() const noexcept {
    try {
        std::error_code ec;
        if (!first_missing_.empty()) {
            fs::remove_all(first_missing_, ec);
            return;
        }
        std::vector<fs::path> added;
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
            if (!present_.contains(it->path().filename())) added.push_back(it->path());
        for (const auto& p : added) fs::remove_all(p, ec);
    } catch (...) {
        // Clean-up on the way out of a cancelled run: a failure here must not replace the stop.
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) : input_(options.stdin_text) {
    require_program(argv);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in_pipe[0]), ::close(in_pipe[1]);
        throw std::system_error(e, std::generic_category());
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in_pipe[0]), ::close(in_pipe[1]), ::close(out_pipe[0]), ::close(out_pipe[1]);
        throw std::system_error(e, std::generic_category());
    }
    const int rc = spawn(pid_, argv, options.working_directory, options.environment, {in_pipe[0], out_pipe[1], err_pipe[1]});
    ::close(in_pipe[0]), ::close(out_pipe[1]), ::close(err_pipe[1]);
    in_ = in_pipe[1], out_ = out_pipe[0], err_ = err_pipe[0];
    // Standard input is fed only as far as the pipe takes it, so that a child that writes much
    // before it reads can never block both sides.
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    if (rc != 0) {
        pid_ = -1;
        close_fd(in_), close_fd(out_), close_fd(err_);
        throw std::system_error(rc, std::generic_category());
    }
}

ChildProcess::~ChildProcess() {
    close_fd(in_), close_fd(out_), close_fd(err_);
    if (pid_ > 0 && !waited_) wait_for_exit();
}

int ChildProcess::wait_for_exit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            waited_ = true;
            return -1;
        }
    }
    waited_ = true;
    return decoded_status(status);
}

ProcessResult ChildProcess::communicate() {
    ProcessResult result;
    std::size_t written = 0;
    if (input_.empty()) close_fd(in_);
    // A child that exits without reading its input must not end this process.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    // Large reads from large pipes: a child that writes hundreds of megabytes is drained in few
    // system calls.
    for (const int fd : {out_, err_}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    StreamSink out_sink, err_sink;
    const auto stop_on_cancel = [&] {
        try {
            quor_core::poll_cancel();
            WaitHeartbeat::tick();
        } catch (...) {
            ::sigaction(SIGPIPE, &previous, nullptr);
            stop_child(pid_);
            waited_ = true;
            throw;
        }
    };
    while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
        stop_on_cancel();
        pollfd fds[3];
        int n = 0;
        if (in_ >= 0) fds[n++] = {in_, POLLOUT, 0};
        if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
        if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(kPollInterval.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n; ++k) {
            if (!fds[k].revents) continue;
            if (fds[k].fd == in_) {
                const ssize_t w = ::write(in_, input_.data() + written, input_.size() - written);
                if (w < 0 && errno != EINTR && errno != EAGAIN) close_fd(in_);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (written >= input_.size()) close_fd(in_);
                continue;
            }
            const bool is_out = fds[k].fd == out_;
            const ssize_t r = (is_out ? out_sink : err_sink).read_from(fds[k].fd);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) close_fd(is_out ? out_ : err_);
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    out_sink.take_into(result.stdout_text), err_sink.take_into(result.stderr_text);
    // Both streams closed: the child is ending, or has left them to a process of its own that runs on.
    result.exit_status = wait_child(pid_);
    waited_ = true;
    return result;
}

int run_inheriting(const std::vector<std::string>& argv, const std::optional<std::string>& working_directory,
                   const std::vector<std::string>& environment) {
    require_program(argv);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    pid_t pid = -1;
    const int rc = spawn(pid, argv, working_directory, environment, {-1, -1, -1});
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    return wait_child(pid);
}

}  // namespace vorn_common::process
