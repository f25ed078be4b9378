#include "PiecePipeline.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "CWinSocketException.h"
#include "platform/LargeBuffer.h"
#include "platform/ResultCodes.h"

struct PiecePipeline::State {
  struct Slot {
    uint8_t* plain = nullptr;  // in the pipeline's memory
    uint8_t* cipher = nullptr;
    Piece piece;
    bool occupied = false;  // produced and not yet finished by every step
    unsigned done = 0;      // bit 0: produced; bit i + 1: step i
    bool taken = false;     // the transforming step runs on it
  };
  // What a thread of a step waits for, and where: each role sleeps on a condition of its
  // own and is woken only when a piece it can take is there (or the run ends), so that a
  // piece's progress wakes the one thread that goes on with it, not every thread of the
  // transfer (on a busy machine each needless wake-up waits for a core).
  struct Role {
    unsigned bit = 0;    // its bit in Slot::done
    unsigned needs = 0;  // the bits done first (the producer's always)
    bool transform = false;
    int64_t next = 0;  // an ordered step: the piece it takes next
    std::condition_variable wake;
  };

  size_t plainBytes;
  size_t cipherBytes;
  int workers;
  std::vector<Slot> slots;
  plat::LargeBuffer memory;  // the slots' buffers

  std::mutex lock;
  std::condition_variable producerWake;
  int64_t producerNext = 0;  // the piece the producer makes next
  std::unique_ptr<Role[]> roles;
  size_t roleCount = 0;
  bool stop = false;
  bool ended = false;
  int64_t total = 0;
  std::exception_ptr failure;
  unsigned allDone = 0;

  Slot& slotOf(int64_t index) { return slots[static_cast<size_t>(index % static_cast<int64_t>(slots.size()))]; }

  // Every thread looks again (the run stops or the pieces ended).
  void wakeAll() {
    producerWake.notify_all();
    for (size_t i = 0; i < roleCount; ++i) roles[i].wake.notify_all();
  }

  void fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> hold(lock);
    // A later failure is dropped: the caller passes on the transfer's first one.
    if (!failure) failure = error;
    stop = true;
    wakeAll();
  }

  // Marks a step done on a piece (under the lock) and wakes whoever can go on because of
  // it: the producer when the piece's slot is free and the producer's next piece lives
  // there; a worker when the piece is ready for the transforming step; an ordered step
  // when it is the piece that step takes next and ready for it.
  void finish(Slot& slot, unsigned bit) {
    slot.done |= bit;
    if (slot.done == allDone) {
      slot.occupied = false;
      if (&slotOf(producerNext) == &slot) producerWake.notify_one();
      return;
    }
    for (size_t i = 0; i < roleCount; ++i) {
      Role& role = roles[i];
      if ((slot.done & role.bit) || (slot.done & role.needs) != role.needs || !(role.needs & bit)) continue;
      if (role.transform) {
        if (!slot.taken) role.wake.notify_one();
      } else if (slot.piece.index == role.next) {
        role.wake.notify_one();
      }
    }
  }

  void produceAll(const Producer& produce) {
    std::unique_lock<std::mutex> hold(lock);
    for (int64_t index = 0;; ++index) {
      Slot& slot = slotOf(index);
      producerNext = index;
      producerWake.wait(hold, [&] { return stop || !slot.occupied; });
      if (stop) return;
      slot.piece.index = index;
      slot.piece.plain = slot.plain;
      slot.piece.cipher = slot.cipher;
      slot.piece.length = 0;
      slot.piece.cipherLength = 0;
      slot.piece.context = nullptr;
      hold.unlock();
      const bool made = produce(slot.piece);  // the slot is nobody else's until occupied
      hold.lock();
      if (!made) {
        total = index;
        ended = true;
        wakeAll();
        return;
      }
      slot.occupied = true;
      slot.taken = false;
      slot.done = 0;
      finish(slot, 1u);
    }
  }

  void orderedStep(const Step& step, Role& role) {
    std::unique_lock<std::mutex> hold(lock);
    for (int64_t index = 0;; ++index) {
      Slot& slot = slotOf(index);
      role.next = index;
      role.wake.wait(hold, [&] {
        return stop || (ended && index >= total) ||
               (slot.occupied && slot.piece.index == index && (slot.done & role.needs) == role.needs);
      });
      if (stop || (ended && index >= total)) return;
      hold.unlock();
      step.run(slot.piece);
      hold.lock();
      finish(slot, role.bit);
    }
  }

  void transformStep(const Step& step, Role& role, void* context) {
    const size_t most = step.runBatch ? std::max<size_t>(step.batch, 1) : 1;
    std::vector<Slot*> batch;
    batch.reserve(most);
    std::vector<Piece> pieces(most);
    std::vector<Piece*> handed(most);
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      bool more = false;
      role.wake.wait(hold, [&] {
        if (stop) return true;
        batch.clear();
        more = !ended;
        for (Slot& slot : slots) {
          if (!slot.occupied || (slot.done & role.bit) || slot.taken) continue;
          more = true;
          if ((slot.done & role.needs) != role.needs) continue;
          batch.push_back(&slot);
        }
        if (batch.empty()) return !more;
        // The oldest first.
        std::sort(batch.begin(), batch.end(), [](Slot* a, Slot* b) { return a->piece.index < b->piece.index; });
        if (batch.size() > most) batch.resize(most);
        // A whole batch is worth a wait only while the producer can add to it: not when
        // the pieces ended, nor while it waits for a slot whose piece waits for this step
        // (nobody else would free it). A slot held by a piece this step is done with (or
        // runs on another worker) frees without this worker, and the producer's next
        // piece wakes it (finish()). The ordered steps cannot wait for a piece held back
        // here meanwhile: batches take the oldest first, so every piece before one this
        // step took is taken too.
        const Slot& next = slotOf(producerNext);
        return batch.size() == most || ended || (next.occupied && !(next.done & role.bit) && !next.taken);
      });
      if (stop || batch.empty()) return;
      const size_t count = batch.size();
      for (size_t i = 0; i < count; ++i) {
        batch[i]->taken = true;
        pieces[i] = batch[i]->piece;  // the slot's own fields stay the ordered steps'
        pieces[i].context = context;
        handed[i] = &pieces[i];
      }
      hold.unlock();
      if (step.runBatch)
        step.runBatch(handed.data(), count);
      else
        step.run(pieces[0]);
      hold.lock();
      for (size_t i = 0; i < count; ++i) {
        batch[i]->piece.cipherLength = pieces[i].cipherLength;  // an ordered step may read the rest now
        finish(*batch[i], role.bit);
      }
    }
  }
};

PiecePipeline::PiecePipeline(size_t plainBytes, size_t cipherBytes, int slots, int workers)
    : state_(std::make_unique<State>()) {
  state_->plainBytes = plainBytes;
  state_->cipherBytes = cipherBytes;
  state_->workers = workers < 1 ? 1 : workers;
  state_->slots.resize(static_cast<size_t>(slots < 1 ? 1 : slots));
  // Every slot's buffers in one block of huge pages (LargeBuffer.h: a transfer's first
  // pieces would otherwise fault in fresh 4 KiB pages, slowly on a virtual machine), each
  // buffer starting on a cache line.
  auto line = [](size_t n) { return (n + 63) / 64 * 64; };
  const size_t perSlot = line(plainBytes) + line(cipherBytes);
  state_->memory = plat::LargeBuffer(perSlot * state_->slots.size());
  uint8_t* at = state_->memory.data();
  for (State::Slot& slot : state_->slots) {
    slot.plain = at;  // every byte used is written first
    slot.cipher = at + line(plainBytes);
    at += perSlot;
  }
}

PiecePipeline::~PiecePipeline() {
  // The plain bytes of a file do not stay behind in freed memory.
  for (State::Slot& slot : state_->slots) OPENSSL_cleanse(slot.plain, state_->plainBytes);
}

int64_t PiecePipeline::mlRun(const Producer& produce, Runs producerRuns, const std::vector<Step>& steps,
                             const WorkerContext& context) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.stop = s.ended = false;
    s.total = 0;
    s.failure = nullptr;
    s.allDone = (2u << steps.size()) - 1;
    for (State::Slot& slot : s.slots) slot.occupied = slot.taken = false;
    s.producerNext = 0;
    s.roles = std::make_unique<State::Role[]>(steps.size());
    s.roleCount = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
      s.roles[i].bit = 2u << i;
      s.roles[i].needs = (steps[i].needs << 1) | 1u;
      s.roles[i].transform = steps[i].where == Runs::Workers;
    }
  }
  auto guarded = [&s](auto body) {
    return [&s, body] {
      try {
        body();
      } catch (...) {
        s.fail(std::current_exception());
      }
    };
  };

  std::vector<std::function<void()>> jobs;  // each on a thread of its own
  std::function<void()> onCaller;
  auto place = [&](Runs where, std::function<void()> job) {
    if (where == Runs::Caller && !onCaller)
      onCaller = std::move(job);
    else
      jobs.push_back(std::move(job));
  };
  place(producerRuns, guarded([&s, &produce] { s.produceAll(produce); }));
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    State::Role& role = s.roles[i];
    if (step.where == Runs::Workers) {
      for (int w = 0; w < s.workers; ++w)
        jobs.push_back(guarded([&s, &step, &role, &context] {
          void* own = context.make ? context.make() : nullptr;
          struct Release {
            const WorkerContext& context;
            void* own;
            ~Release() {
              if (context.release) context.release(own);
            }
          } release{context, own};
          s.transformStep(step, role, own);
        }));
    } else {
      place(step.where, guarded([&s, &step, &role] { s.orderedStep(step, role); }));
    }
  }

  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  try {
    for (auto& job : jobs)
      threads.emplace_back([&job] {
        // Named apart from the conversation thread that started it.
        pthread_setname_np(pthread_self(), kFileDataThreadName);
        job();
      });
  } catch (const std::system_error&) {
    s.fail(std::make_exception_ptr(
        CWinSocketException(E_OUTOFMEMORY, "Could not start a thread of the transfer.", "PiecePipeline::mlRun", 0)));
  }
  if (onCaller && threads.size() == jobs.size()) onCaller();
  for (std::thread& t : threads) t.join();

  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    failure = std::exchange(s.failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
  return s.total;
}
