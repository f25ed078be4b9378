// The pipeline's transforming step taking pieces in batches (Step::runBatch): every
// piece transformed once and handed on in order, batches of the oldest ready pieces in
// ascending order and never larger than asked, a batch that cannot fill (fewer slots
// than the batch, pieces that end) runs with what is ready instead of waiting for ever,
// and a batch's failure stops the run with that failure.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "PiecePipeline.h"

namespace {

struct Outcome {
  std::vector<std::vector<int64_t>> batches;  // the indexes of each batch, as handed
  std::vector<int64_t> ordered;               // what the ordered step saw, in its order
  std::vector<uint8_t> marks;                 // per piece: times transformed
  int64_t total = 0;
};

// `pieces` pieces through a pipeline of `slots` slots and `workers` workers taking
// batches of `batch`; each piece's plain byte 0 is its index, the transform writes it
// to the cipher, and the ordered step checks it.
Outcome runBatches(int64_t pieces, int slots, int workers, size_t batch) {
  Outcome run;
  run.marks.assign(static_cast<size_t>(pieces), 0);
  std::mutex lock;
  PiecePipeline pipeline(16, 32, slots, workers);
  int64_t made = 0;
  auto produce = [&](PiecePipeline::Piece& piece) {
    if (made == pieces) return false;
    piece.plain[0] = static_cast<uint8_t>(made);
    piece.length = 1;
    ++made;
    return true;
  };
  std::vector<PiecePipeline::Step> steps;
  steps.emplace_back([](PiecePipeline::Piece&) { FAIL() << "the single-piece run is not used with runBatch"; },
                     PiecePipeline::Runs::Workers);
  steps.back().batch = batch;
  steps.back().runBatch = [&](PiecePipeline::Piece* const* handed, size_t count) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<int64_t> indexes;
    for (size_t i = 0; i < count; ++i) {
      indexes.push_back(handed[i]->index);
      handed[i]->cipher[0] = handed[i]->plain[0];
      handed[i]->cipherLength = 1;
      ++run.marks[static_cast<size_t>(handed[i]->index)];
    }
    run.batches.push_back(indexes);
  };
  steps.emplace_back(
      [&](PiecePipeline::Piece& piece) {
        EXPECT_EQ(piece.cipherLength, 1u);
        EXPECT_EQ(piece.cipher[0], static_cast<uint8_t>(piece.index));
        run.ordered.push_back(piece.index);
      },
      PiecePipeline::Runs::Caller, 1u << 0);
  run.total = pipeline.mlRun(produce, PiecePipeline::Runs::OwnThread, steps);
  return run;
}

void expectWhole(const Outcome& run, int64_t pieces, size_t batch) {
  EXPECT_EQ(run.total, pieces);
  ASSERT_EQ(run.ordered.size(), static_cast<size_t>(pieces));
  for (int64_t i = 0; i < pieces; ++i) {
    EXPECT_EQ(run.ordered[static_cast<size_t>(i)], i);
    EXPECT_EQ(run.marks[static_cast<size_t>(i)], 1) << "piece " << i;
  }
  for (const auto& b : run.batches) {
    ASSERT_FALSE(b.empty());
    EXPECT_LE(b.size(), batch);
    for (size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1], b[i]);
  }
}

}  // namespace

TEST(PiecePipelineBatches, EveryPieceOnceInOrderInBatchesOfTheOldestReady) {
  struct Case {
    const char* name;
    int64_t pieces;
    int slots;
    int workers;
    size_t batch;
  };
  const Case cases[] = {
      {"one worker, room for two batches", 37, 10, 1, 4}, {"two workers, room for both batches", 37, 10, 2, 4},
      {"fewer slots than a batch", 20, 3, 1, 4},          {"as many slots as a batch", 20, 4, 1, 4},
      {"the pieces end inside a batch", 5, 10, 2, 4},     {"a single piece", 1, 10, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int repeat = 0; repeat < 20; ++repeat) {
      const Outcome run = runBatches(c.pieces, c.slots, c.workers, c.batch);
      expectWhole(run, c.pieces, std::min(c.batch, static_cast<size_t>(c.slots)));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(PiecePipelineBatches, AWorkerWaitsForAWholeBatchWhileThePiecesCanCome) {
  // The producer is never held up (room for two batches and more), so a batch runs
  // only when it is whole, except the last.
  const Outcome run = runBatches(40, 10, 1, 4);
  expectWhole(run, 40, 4);
  ASSERT_FALSE(run.batches.empty());
  for (size_t i = 0; i + 1 < run.batches.size(); ++i) EXPECT_EQ(run.batches[i].size(), 4u) << "batch " << i;
}

TEST(PiecePipelineBatches, ABatchsFailureStopsTheRunWithIt) {
  PiecePipeline pipeline(16, 32, 10, 2);
  int64_t made = 0;
  auto produce = [&](PiecePipeline::Piece& piece) {
    piece.length = 1;
    return made++ < 1000;
  };
  std::vector<PiecePipeline::Step> steps;
  steps.emplace_back([](PiecePipeline::Piece&) {}, PiecePipeline::Runs::Workers);
  steps.back().batch = 4;
  steps.back().runBatch = [](PiecePipeline::Piece* const* handed, size_t count) {
    for (size_t i = 0; i < count; ++i)
      if (handed[i]->index == 9) throw std::runtime_error("batch failed");
  };
  int64_t written = 0;
  steps.emplace_back([&](PiecePipeline::Piece&) { ++written; }, PiecePipeline::Runs::Caller, 1u << 0);
  try {
    pipeline.mlRun(produce, PiecePipeline::Runs::OwnThread, steps);
    FAIL() << "the run did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "batch failed");
  }
  EXPECT_LE(written, 9);
  EXPECT_LT(made, 1000);
}
