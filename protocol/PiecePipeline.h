// A bounded pipeline for the pieces of one transfer: a producer makes the pieces in
// order (reads the file, or the socket), workers transform them on several threads in
// any order (encrypt, decrypt), and ordered steps take each piece in order after the
// steps it needs (hash, write the socket, hand to the sink). A transfer's pieces are
// independent cipher messages, so only the steps that carry a running state (the
// digest, the stream) need the order.
//
// Memory is bounded: a fixed number of slots, each with a plain and a cipher buffer of
// fixed size, made once per pipeline; piece p lives in slot p % slots, and the producer
// waits for a slot whose previous piece every step has finished. Nothing is allocated
// per piece.
//
// Threads: the producer and each ordered step run either on the caller's thread (one of
// them) or on a thread of their own; the transforming step on `workers` threads. They
// are started by mvRun and ended before it returns. Each role waits on a condition of
// its own, and a piece's progress wakes only a thread that can go on with it (the
// producer for the slot it waits for, one worker, the ordered step whose next piece it
// is), so that a transfer's thousand pieces do not wake every thread a thousand times.
//
// Failures: the first exception a step throws (a CWinSocketException, another
// plat::ComError, anything) stops the pipeline: no step starts another piece, every
// thread ends, and mvRun throws that exception on the caller's thread. A step already
// running (a socket read, a file write) finishes first. Later failures are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The name of the threads a transfer starts beside its conversation's own (the
// pipeline's workers, the stream's helper), so that a count of the server's threads by
// name tells them from the conversation pool's.
inline constexpr char kFileDataThreadName[] = "file data";

class PiecePipeline {
 public:
  struct Piece {
    int64_t index = 0;
    uint8_t* plain = nullptr;   // room for the plain size of the pipeline
    size_t length = 0;          // plain bytes of the piece
    uint8_t* cipher = nullptr;  // room for the cipher size of the pipeline
    size_t cipherLength = 0;    // ciphertext bytes of the piece
    void* context = nullptr;    // transforming step: the worker's own (see WorkerContext)
  };

  enum class Runs { Caller, OwnThread, Workers };

  // A step reads the piece's fields and its buffers; the producer sets the lengths, and
  // the transforming step may set cipherLength, nothing else (ordered steps that do not
  // need it read the piece meanwhile).
  struct Step {
    Step() = default;
    Step(std::function<void(Piece&)> each, Runs runs = Runs::OwnThread, unsigned first = 0)
        : run(std::move(each)), where(runs), needs(first) {}
    std::function<void(Piece&)> run;
    Runs where = Runs::OwnThread;
    // Bits of the steps (index in the list given to mvRun) that must be done first; the
    // producer is always done first.
    unsigned needs = 0;
    // The transforming step only: when set (with batch > 1), a worker takes up to `batch`
    // pieces at once, the oldest ready ones, and hands them to runBatch together (in
    // the order of their indexes; each with the worker's context), instead of one at a
    // time to run. It waits for a whole batch while the producer can add to it (pieces
    // are coming and the producer's next slot is free), else takes what is ready, so
    // that a batch never waits for a piece that cannot come.
    std::function<void(Piece* const* pieces, size_t count)> runBatch;
    size_t batch = 1;
  };

  // The producer fills piece.plain or piece.cipher and sets the lengths; false ends the
  // pieces (that call made none).
  using Producer = std::function<bool(Piece&)>;

  // Per worker: made on the worker's thread before its first piece, handed to every
  // piece it transforms in Piece::context, and released when the worker ends.
  struct WorkerContext {
    std::function<void*()> make;
    std::function<void(void*)> release;
  };

  // slots >= 1, workers >= 1; plainBytes and cipherBytes are each slot's room.
  PiecePipeline(size_t plainBytes, size_t cipherBytes, int slots, int workers);
  ~PiecePipeline();
  PiecePipeline(const PiecePipeline&) = delete;
  PiecePipeline& operator=(const PiecePipeline&) = delete;

  // Runs the pieces to their end or the first failure. At most one step (the producer
  // included) runs on the caller's thread; at most one step has Runs::Workers, and it
  // gets `context`. Returns the number of pieces.
  int64_t mlRun(const Producer& produce, Runs producerRuns, const std::vector<Step>& steps,
                const WorkerContext& context = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};
