// Linked into fuzz targets by scripts/fuzz only, compiled with plain g++ (it
// must not be instrumented itself).
//
// Why: AFL's classic instrumentation (afl-g++) gives each object its own
// copy of AFL's runtime, which on its first recorded branch starts a fork
// server of its own unless a shared coverage map (__afl_global_area_ptr) is
// already there. Our libraries run instrumented code in static
// initialisers, before main() where AFL's fuzzing driver starts the real,
// persistent fork server; two fork servers on one pipe hang every run. So a
// placeholder map is published before any other initialiser, and just
// before the driver's fork server starts, AFL's shared memory is mapped over
// that same placeholder, so coverage recorded through it reaches afl-fuzz.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdlib>

extern "C" uint8_t* __afl_global_area_ptr;
extern "C" void __real___afl_manual_init(void);

namespace {

constexpr size_t kReserve = size_t{8} << 20;  // larger than any map afl-fuzz hands out
uint8_t* placeholder = nullptr;

__attribute__((constructor(101))) void publishPlaceholder() {
  void* p = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  placeholder = static_cast<uint8_t*>(p);
  __afl_global_area_ptr = placeholder;
}

}  // namespace

// Linked with -Wl,--wrap=__afl_manual_init: the driver calls this first.
extern "C" void __wrap___afl_manual_init(void) {
  if (const char* id = std::getenv("__AFL_SHM_ID"); id && placeholder) {
    const int shm = std::atoi(id);
    struct shmid_ds ds;
    if (shmctl(shm, IPC_STAT, &ds) == 0 && ds.shm_segsz <= kReserve) {
      (void)shmat(shm, placeholder, SHM_REMAP);
    }
  }
  __real___afl_manual_init();
}
