// The window buffers, allocated per pass when it first runs, and the crew of
// workers of a run with several threads.
#include "model/fbvar.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "model/crew.h"
#include "model/params.h"

namespace {

constexpr std::size_t kHuge = std::size_t(1) << 21;  // 2 MB
constexpr std::size_t kLarge = std::size_t(1) << 20;  // blocks from 1 MB up go on 2 MB boundaries

// The large blocks of forward-backward buffers handed back before decoding,
// kept for decoding's buffers, which take blocks of the same sizes (the back
// pointers of a window as many ints as the pass held floats): the memory
// estimate counts the larger of the two passes' sets, not their sum, and
// the pages, touched already, are neither unmapped nor faulted in again. At
// 14 threads unmapping them took 40 ms before decoding, one block after
// another (the kernel unmaps a block of a process with threads at a time),
// and touching fresh ones as long again over the workers.
std::mutex spare_m;
std::vector<std::pair<std::size_t, void*>> spares;  // rounded size, block; guarded by spare_m
bool keep_spares = false;  // blocks freed now become spares; guarded by spare_m

void set_keep_spares(bool on) {
  std::lock_guard<std::mutex> lock(spare_m);
  keep_spares = on;
}

}  // namespace

// A large block is mapped on its own and unmapped when freed, so that
// buffers handed back leave the address space (but see the spares above).
// Twice 2 MB more than asked is mapped, and what lies before the first 2 MB
// boundary and after the block is unmapped at once.
void* buffer_alloc(std::size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  {
    std::lock_guard<std::mutex> lock(spare_m);
    for (std::pair<std::size_t, void*>& s : spares)
      if (s.first == rounded) {
        void* p = s.second;
        s = spares.back();
        spares.pop_back();
        return p;
      }
  }
  void* raw = ::mmap(nullptr, rounded + kHuge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t block = (start + kHuge - 1) / kHuge * kHuge;
  if (block > start) ::munmap(raw, block - start);
  const std::uintptr_t end = start + rounded + kHuge;
  if (end > block + rounded)
    ::munmap(reinterpret_cast<void*>(block + rounded), end - block - rounded);
  return reinterpret_cast<void*>(block);
}

void buffer_free(void* p, std::size_t bytes) {
  if (bytes < kLarge) {
    ::operator delete(p);
    return;
  }
  const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  {
    std::lock_guard<std::mutex> lock(spare_m);
    if (keep_spares) {
      spares.emplace_back(rounded, p);
      return;
    }
  }
  ::munmap(p, rounded);
}

void drop_spare_buffers() {
  std::lock_guard<std::mutex> lock(spare_m);
  for (const std::pair<std::size_t, void*>& s : spares) ::munmap(s.second, s.first);
  spares.clear();
}

FbVar::FbVar(const Params& params, int lwin, int threads)
    : _nS(params._nS), _nR(params._nR), _lwin(lwin), _threads(threads < 1 ? 1 : threads) {}

FbVar::FbVar(int nS, int nR, int lwin, int threads)
    : _nS(nS), _nR(nR), _lwin(lwin), _threads(threads < 1 ? 1 : threads) {}

FbVar::FbVar(FbVar&&) noexcept = default;
namespace {

using Blocks = std::vector<std::pair<void*, std::size_t>>;

// A block of `bytes` at p, if large, as buffer_alloc mapped it.
void add_large(Blocks& out, void* p, std::size_t bytes) {
  if (p != nullptr && bytes >= kLarge) out.emplace_back(p, (bytes + kHuge - 1) / kHuge * kHuge);
}

// The large blocks of a ledger.
void ledger_blocks(Ledger& l, Blocks& out) {
  for (Buffer<double>* b : {&l.held, &l.lam})
    add_large(out, b->data(), b->capacity() * sizeof(double));
}

// The large blocks of one set of buffers (and of its ledger).
void large_blocks(FbVar& v, Blocks& out) {
  for (Buffer<float>* b : {&v._pred, &v._filt, &v._filt_b, &v._pred_b, &v._post_b, &v._post,
                           &v._emis, &v._vit, &v._vit_b})
    add_large(out, b->data(), b->capacity() * sizeof(float));
  for (Buffer<int>* b : {&v._bpM, &v._bpS, &v._bpR})
    add_large(out, b->data(), b->capacity() * sizeof(int));
  ledger_blocks(v._ledger, out);
}

}  // namespace

// The pages of the crew's buffers go back side by side over the workers
// (MADV_DONTNEED, which processes of several threads run at once), before
// the blocks are unmapped one after another with nothing left in them:
// unmapped full, the 300 MB or so of a 14-thread run took some 70 ms at its
// end with every worker idle.
FbVar::~FbVar() {
  if (!_crew) return;
  Blocks blocks;
  large_blocks(*this, blocks);
  for (std::unique_ptr<FbVar>& s : _crew->slots) large_blocks(*s, blocks);
  for (Ledger& l : _crew->ledgers) ledger_blocks(l, blocks);
  {
    std::lock_guard<std::mutex> lock(spare_m);
    for (const std::pair<std::size_t, void*>& s : spares) blocks.emplace_back(s.second, s.first);
  }
  if (blocks.size() > 1) {
    try {
      _crew->workers.each(blocks.size(), [&](std::size_t k) {
        ::madvise(blocks[k].first, blocks[k].second, MADV_DONTNEED);
      });
    } catch (...) {
      // the blocks are unmapped full below
    }
  }
  drop_spare_buffers();
}

void FbVar::ensure_fb() {
  if (!_pred.empty() || _lwin <= 0) return;
  const std::size_t cell = static_cast<std::size_t>(_nR) * _nS;
  const std::size_t n3 = static_cast<std::size_t>(_lwin) * cell;
  for (Buffer<float>* b : {&_pred, &_filt}) b->assign(n3, 0.0f);
  _post_b.assign(_every_row ? n3 : 2 * cell, 0.0f);
  _filt_b.assign(_every_row ? n3 : 2 * cell, 0.0f);
  _pred_b.assign(_every_row ? n3 : cell, 0.0f);
  _post.assign(_every_row ? n3 : 2 * cell, 0.0f);
  if (_emis.empty()) _emis.assign(static_cast<std::size_t>(_lwin) * _nS, 0.0f);
}

void FbVar::ensure_viterbi() {
  if (!_bpM.empty() || _lwin <= 0) return;
  const std::size_t cell = static_cast<std::size_t>(_nR) * _nS;
  const std::size_t n3 = static_cast<std::size_t>(_lwin) * cell;
  _vit.assign(_every_row ? n3 : cell, 0.0f);
  _vit_b.assign(_every_row ? n3 : 2 * cell, 0.0f);
  for (Buffer<int>* b : {&_bpM, &_bpS, &_bpR}) b->assign(n3, 0);
  if (_emis.empty()) _emis.assign(static_cast<std::size_t>(_lwin) * _nS, 0.0f);
}

void FbVar::ensure_held() {
  if (!_ledger.held.empty() || _lwin <= 0) return;
  _ledger.nS = _nS;
  _ledger.lam_rows = (_lwin + kHeldCensoredShare - 1) / kHeldCensoredShare;
  _ledger.held.assign(static_cast<std::size_t>(_lwin) * _nS, 0.0);
  _ledger.lam.assign(static_cast<std::size_t>(_ledger.lam_rows) * _nS, 0.0);
}

void FbVar::release_fb() {
  // The ledgers first, and for good: no pass after the E-step takes blocks
  // of their sizes.
  _ledger = Ledger();
  if (_crew) {
    std::vector<Ledger>().swap(_crew->ledgers);
    for (std::unique_ptr<FbVar>& s : _crew->slots) s->_ledger = Ledger();
  }
  set_keep_spares(_crew != nullptr);
  release_fb_buffers();
  set_keep_spares(false);
}

std::vector<Ledger> FbVar::take_ledgers() {
  std::vector<Ledger> all;
  all.push_back(std::move(_ledger));
  _ledger = Ledger();
  if (_crew) {
    for (Ledger& l : _crew->ledgers) all.push_back(std::move(l));
    _crew->ledgers.clear();
    for (std::unique_ptr<FbVar>& s : _crew->slots) {
      all.push_back(std::move(s->_ledger));
      s->_ledger = Ledger();
    }
  }
  return all;
}

void FbVar::release_fb_buffers() {
  for (Buffer<float>* b : {&_pred, &_filt, &_filt_b, &_pred_b, &_post_b, &_post})
    Buffer<float>().swap(*b);
  _ledger = Ledger();
  if (_crew)
    for (std::unique_ptr<FbVar>& s : _crew->slots) s->release_fb_buffers();
}

Crew& FbVar::crew() {
  if (!_crew) _crew = std::make_unique<Crew>(_threads);
  return *_crew;
}

FbVar& slot(FbVar& owner, int k) {
  if (k == 0) return owner;
  Crew& c = owner.crew();
  while (static_cast<int>(c.slots.size()) < k)
    c.slots.push_back(std::make_unique<FbVar>(owner._nS, owner._nR, owner._lwin, 1));
  return *c.slots[static_cast<std::size_t>(k) - 1];
}
