#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#
#   ./scripts/test.sh [--sanitize | --tsan] [ctest arguments...]
#
# --sanitize builds in a folder of its own (build-asan beside build) with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test with options
# that make any finding (memory error, undefined behaviour, leak at exit) end the
# program with a failure, so the test that met it fails. Programs the tests start
# inherit the same options.
# --tsan builds the test programs of the threaded parts with ThreadSanitizer (build-tsan
# beside build) and runs their threaded suites (TSAN_SUITES below); a data race, a
# lock-order inversion or a misused lock fails the test that met it.
# Every other argument goes to ctest. CORVANE_JOBS caps the parallel build and test
# jobs (default: the number of cores). build/ is the folder scripts/run.sh builds,
# configured alike (scripts/lib/build.sh): after a run.sh only what it did not build is
# built, and a build of the one waits for a build of the other.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$top/build}"
# shellcheck source=lib/build.sh
. "$top/scripts/lib/build.sh"
sanitize=OFF
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON ;;
    --tsan) sanitize=thread ;;
    *) ctest_args+=("$arg") ;;
  esac
done

# The threaded suites that run under ThreadSanitizer, by the test program that holds
# them: GoogleTest suite names ("Suite" runs Suite.* and Prefix/Suite.*) or single
# cases ("Suite.Case"). The directory walk of the group listings (WinGroupDirectory) is
# left out: its parallel loop runs on TBB, whose scheduler is not instrumented, so
# ThreadSanitizer cannot see its hand-overs and reports every access of the loop. The
# end-to-end cases of many clients at once are in for the server's threads and for their
# own: every client thread reports into tables that the case shares between them.
TSAN_SUITES=(
  "platform_tests: Event WaitForAny ThreadHandle CriticalSection ClockWait ComInit ComErrorInfo AllocationWatch WaitableMap
                   Files.ConcurrentAtomicWritersNeverShareATemporaryFile Files.WriteAllDeliversEveryByteThroughAPipe
                   RegistryTest.TransactionMakesOtherThreadsWait"
  "protocol_tests: CWinSocket CSingleLock CryptSocket CryptSocketOpenssl ParallelTransfer"
  "client_tests: ClientConversation"
  "storage_tests: LockerTest ArchiveLockManagerTest FileGateTest ArchiveStoreTest SimpleArchiveTest FileStorageTest"
  "querrow_tests: Session UserProcedures.ConcurrentCallersExactlyOneWins"
  "base_tests: Thread StrFileProcessTable StrFileTest ErrLogFile"
  "vaultdb_tests: RetrievalLog RetrievalLogBackends VaultSessions VaultGuidLookup ArchivePathTest"
  "works_tests: WorkManagerTest WorkRegistryTest"
  "schedule_tests: SchedulerTest VaultSchedulerTest ScheduleServiceTest"
  "notify_tests: NotificationTest"
  "replication_tests: JobQueueTest DownloadJobTest JobPool"
  "login_tests: WinGroupSender LoginThrottle"
  "control_tests: DbServerBridgeCalls DbServerBridgeSlots DbServerBridgeTable DbServerBridgeWaits DbServerBridgeEnd"
  "requests_tests: WaitHandlerTest"
  "server_tests: ServerLoad MainClassTest"
  "transfer_tests: TransferFaults.SixteenFirstReadsOfOneVersionAtOnce TransferLoad TransferLoadOneAddress
                   StalledPeers.StallInAUserRequestHoldsNoOtherClient ParallelGuessing"
)
# Left out under ThreadSanitizer: a bound on threads and resident memory with 500
# connections, which the sanitizer's own memory per thread exceeds.
TSAN_SKIP=(ServerLoad.FiveHundredSilentConnections)
if [ "$sanitize" = ON ]; then
  build="$build-asan"
  # Ours first, so that options already in the environment win.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="report_objects=1:suppressions=$top/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
if [ "$sanitize" = thread ]; then
  build="$build-tsan"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi
"$top/scripts/setup.sh"
jobs="$(corvane_jobs)"
# CTest starts the tests it knows to take longest first (at more than one job), from the
# times it keeps in the build folder. A build folder that has none yet (a fresh checkout)
# gets scripts/test-costs.txt, the seconds of the tests that take 2 s or more, so that a
# long test does not start last and leave the other jobs idle at the end of the run.
# After the run CTest keeps its own measurements there. The file is CTest's own format
# (name, runs, seconds; a test's name holds no space, scripts/tests/test-names-test.py);
# to renew it from a full run of a build folder:
#   awk 'NF == 3 && $3 >= 2 {printf "%s 1 %.1f\n", $1, $3}' \
#     build/Testing/Temporary/CTestCostData.txt | sort -k3 -g -r >scripts/test-costs.txt
seed_test_costs() {
  local kept="$build/Testing/Temporary/CTestCostData.txt"
  [ -s "$kept" ] && return
  mkdir -p "$(dirname "$kept")"
  cp "$top/scripts/test-costs.txt" "$kept"
}
# The interpreter the build chose comes first for every test and what it starts
# (CMakeLists.txt, CORVANE_TOOL_PATH).
export PATH="$build/tool-path:$PATH"
if [ "$sanitize" != thread ]; then
  corvane_space_report build 6144 "$(dirname "$build")"
  corvane_build "$top" "$build" "$sanitize"
  # What the tests' servers, clusters and large transfers write at once, measured: ~3.5 GiB.
  corvane_space_report test 4096 "${TMPDIR:-/tmp}" "$build"
  seed_test_costs
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
  exit
fi
# A suite or case name as a CTest name pattern (a case may be followed by its
# parameter's "/Name"; an optional "Prefix/" goes before every name below).
name_pattern() {
  if [[ "$1" == *.* ]]; then echo "${1/./\\.}($|[/ ])"; else echo "$1\\."; fi
}
programs=()
run=()
for row in "${TSAN_SUITES[@]}"; do
  programs+=("${row%%:*}")
  for name in ${row#*:}; do run+=("$(name_pattern "$name")"); done
done
skip=()
for name in "${TSAN_SKIP[@]}"; do skip+=("$(name_pattern "$name")"); done
# The programs (and what their cases start) only, not the whole tree.
corvane_build "$top" "$build" "$sanitize" "${programs[@]}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 \
  -R "^([A-Za-z0-9_]+/)?($(IFS='|'; echo "${run[*]}"))" -E "^($(IFS='|'; echo "${skip[*]}"))" "${ctest_args[@]}"
