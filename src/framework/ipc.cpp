#include "framework/ipc.hpp"

#include <atomic>

namespace quillop::framework {

struct Resolver::Shot {
  explicit Shot(Deliver deliver) : deliver(std::move(deliver)) {}
  Shot(Shot const&) = delete;
  Shot& operator=(Shot const&) = delete;
  ~Shot() {
    if (!answered.exchange(true)) deliver(Answer{false, boost::json::value("command dropped its answer")});
  }

  Deliver deliver;
  std::atomic<bool> answered = false;
};

Resolver::Resolver(Deliver deliver) : shot_(std::make_shared<Shot>(std::move(deliver))) {}

void Resolver::resolve(boost::json::value result) const { answer(Answer{true, std::move(result)}); }

void Resolver::reject(boost::json::value error) const { answer(Answer{false, std::move(error)}); }

void Resolver::answer(Answer answer) const {
  if (shot_->answered.exchange(true)) return;
  shot_->deliver(std::move(answer));
}

}  // namespace quillop::framework
