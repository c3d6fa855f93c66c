#include "app/dispatch/runtime.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/startup_report/startup_report.hpp"
#include "base/panic.hpp"
#include "base/threads.hpp"

namespace klv::dispatch {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t threads, std::string name_prefix) : impl_(std::make_unique<Impl>()) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 1; i <= threads; ++i) {
        auto thread = threads::spawn(fmt::format("{}-{}", name_prefix, i), [impl = impl_.get()] {
            // A task that throws is caught inside the task itself; run() only returns once the
            // work guard is released and the queue is empty.
            impl->io.run();
        });
        if (!thread) {
            if (impl_->threads.empty())
                klv::panic("cannot start the command runtime: " + thread.error().display());
            startup_report::warn(fmt::format("command runtime runs with {} of {} threads: {}",
                                             impl_->threads.size(), threads,
                                             thread.error().display()));
            break;
        }
        impl_->threads.push_back(std::move(*thread));
    }
}

Runtime::~Runtime() {
    impl_->guard.reset();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

void Runtime::post(Task task) {
    asio::post(impl_->io, std::move(task));
}

std::size_t Runtime::thread_count() const {
    return impl_->threads.size();
}

Runtime& Runtime::shared() {
    // Never destroyed: command tasks may still be running while static objects go away at exit.
    static Runtime* runtime =
        new Runtime(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
    return *runtime;
}

}  // namespace klv::dispatch
