// SPDX-License-Identifier: MIT
#include "platform/pipewire/handoff.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pwb {

namespace {

// Samples are stored with release and loaded with acquire, one by one: a
// consumer that loads any sample of a newer cycle then also sees the claim
// the producer made before writing it. On the usual targets these are
// ordinary moves, as relaxed accesses would be.
inline void storeSample(float& slot, float value) {
  std::atomic_ref<float>(slot).store(value, std::memory_order_release);
}

inline float loadSample(float& slot) {
  return std::atomic_ref<float>(slot).load(std::memory_order_acquire);
}

// left[i] += l * from[i * stride] and right[i] += r * from[i * stride] for n
// samples. Planes (stride 1) go four samples at a time in SSE2, which every
// x86-64 has: the compiler vectorises none of this at -O2.
inline void addWeighted(float* left, float* right, const float* from, uint32_t stride, float l,
                        float r, uint32_t n) {
  uint32_t i = 0;
#if defined(__SSE2__)
  if (stride == 1) {
    const __m128 wl = _mm_set1_ps(l), wr = _mm_set1_ps(r);
    for (; i + 4 <= n; i += 4) {
      const __m128 x = _mm_loadu_ps(from + i);
      _mm_storeu_ps(left + i, _mm_add_ps(_mm_loadu_ps(left + i), _mm_mul_ps(wl, x)));
      _mm_storeu_ps(right + i, _mm_add_ps(_mm_loadu_ps(right + i), _mm_mul_ps(wr, x)));
    }
  }
#endif
  for (; i < n; ++i) {
    const float x = from[size_t(i) * stride];
    left[i] += l * x;
    right[i] += r * x;
  }
}

// to[2j] = left[j] and to[2j + 1] = right[j] for n frames, plain stores:
// four frames at a time in SSE2.
inline void interleave(float* to, const float* left, const float* right, uint32_t n) {
  uint32_t j = 0;
#if defined(__SSE2__)
  for (; j + 4 <= n; j += 4) {
    const __m128 l = _mm_loadu_ps(left + j), r = _mm_loadu_ps(right + j);
    _mm_storeu_ps(to + 2 * j, _mm_unpacklo_ps(l, r));
    _mm_storeu_ps(to + 2 * j + 4, _mm_unpackhi_ps(l, r));
  }
#endif
  for (; j < n; ++j) {
    to[2 * j] = left[j];
    to[2 * j + 1] = right[j];
  }
}

}  // namespace

CycleHandoff::CycleHandoff(uint32_t capacityFrames, uint32_t capacityCycles, bool oneThread)
    : capacityFrames_(std::max<uint32_t>(capacityFrames, 1)),
      capacityCycles_(std::max<uint32_t>(capacityCycles, 1)),
      oneThread_(oneThread),
      // Left unwritten, so that what no cycle reaches is never mapped.
      samples_(new float[size_t(capacityFrames_) * kChannels]),
      records_(new Record[capacityCycles_]) {}

void CycleHandoff::push(const Plane* planes, uint32_t count, uint32_t frames, uint32_t rate) {
  // Everything was taken: back to the start of both rings, where the last
  // cycles were written and their pages are still mapped and warm.
  if (taken_.load(std::memory_order_acquire) == writeCycle_) {
    if (const uint64_t into = writeFrame_ % capacityFrames_; into != 0) {
      skipped_ += capacityFrames_ - into;
      writeFrame_ += capacityFrames_ - into;
    }
    if (const uint64_t into = writeCycle_ % capacityCycles_; into != 0) {
      writeCycle_ += capacityCycles_ - into;
      resumedAt_.store(writeCycle_, std::memory_order_relaxed);  // released by published_
    }
  }
  size_t skip = 0;
  if (frames > capacityFrames_) {
    skip = frames - capacityFrames_;
    frames = capacityFrames_;
  }
  // The frames a cycle longer than the ring cannot keep count as
  // overwritten: the consumer hears of them as lost, in place.
  const uint64_t start = writeFrame_ + skip;

  // Announce the overwrite before making it: every sample stored below
  // releases this claim to a consumer that loads the sample.
  claimed_.store(start + frames, std::memory_order_relaxed);

  // Each side is summed a block at a time on the stack, and then stored
  // sample by sample into the ring.
  constexpr uint32_t kBlock = 256;
  float left[kBlock], right[kBlock];
  float* const ring = samples_.get();
  size_t at = size_t(start % capacityFrames_) * kChannels;
  const size_t end = size_t(capacityFrames_) * kChannels;
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(kBlock, frames - done);
    std::fill_n(left, n, 0.0f);
    std::fill_n(right, n, 0.0f);
    for (uint32_t p = 0; p < count; ++p) {
      const Plane& plane = planes[p];
      if (plane.samples == nullptr) continue;
      addWeighted(left, right, plane.samples + (skip + done) * plane.stride, plane.stride,
                  plane.left, plane.right, n);
    }
    // In runs up to the ring's end, so that the loop has no wrap to test.
    for (uint32_t i = 0; i < n;) {
      const uint32_t run = uint32_t(std::min<size_t>(n - i, (end - at) / kChannels));
      float* const slot = ring + at;
      if (oneThread_) {
        interleave(slot, left + i, right + i, run);
      } else {
        for (uint32_t j = 0; j < run; ++j) {
          storeSample(slot[2 * j], left[i + j]);
          storeSample(slot[2 * j + 1], right[i + j]);
        }
      }
      i += run;
      at += size_t(run) * kChannels;
      if (at == end) at = 0;
    }
    done += n;
  }

  const uint64_t cycle = writeCycle_;
  Record& record = records_[cycle % capacityCycles_];
  // The same for the record: a consumer that loads the new start or frames
  // then sees the odd sequence that marks the record as being rewritten.
  record.sequence.store(2 * cycle + 1, std::memory_order_relaxed);
  record.start.store(start, std::memory_order_release);
  record.frames.store(frames, std::memory_order_release);
  record.rate.store(rate, std::memory_order_release);
  record.skipped.store(skipped_, std::memory_order_release);
  record.sequence.store(2 * cycle + 2, std::memory_order_release);
  published_.store(cycle + 1, std::memory_order_release);

  writeFrame_ = start + frames;
  writeCycle_ = cycle + 1;
}

bool CycleHandoff::pop(std::vector<float>& out, uint64_t* lostFrames, uint32_t* rate) {
  for (;;) {
    const uint64_t published = published_.load(std::memory_order_acquire);
    if (readCycle_ >= published) return false;
    // The cycles the producer passed over when it went back to the start.
    readCycle_ = std::max(readCycle_, resumedAt_.load(std::memory_order_relaxed));
    if (published - readCycle_ > capacityCycles_) {
      // Records this old have been reused already.
      dropped_.fetch_add(published - capacityCycles_ - readCycle_, std::memory_order_relaxed);
      readCycle_ = published - capacityCycles_;
    }

    const uint64_t cycle = readCycle_++;
    Record& record = records_[cycle % capacityCycles_];
    const uint64_t sequence = record.sequence.load(std::memory_order_acquire);
    const uint64_t start = record.start.load(std::memory_order_acquire);
    const uint32_t frames = record.frames.load(std::memory_order_acquire);
    const uint32_t cycleRate = record.rate.load(std::memory_order_acquire);
    const uint64_t skipped = record.skipped.load(std::memory_order_acquire);
    if (sequence != 2 * cycle + 2 || record.sequence.load(std::memory_order_relaxed) != sequence ||
        claimed_.load(std::memory_order_acquire) > start + capacityFrames_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    out.resize(size_t(frames) * kChannels);
    // Locals, which the compiler need not reload after every acquire.
    float* const ring = samples_.get();
    float* const to = out.data();
    const size_t count = out.size();
    size_t at = size_t(start % capacityFrames_) * kChannels;
    const size_t end = size_t(capacityFrames_) * kChannels;
    for (size_t i = 0; i < count;) {
      const size_t run = std::min(count - i, end - at);
      float* const slot = ring + at;
      if (oneThread_)
        std::memcpy(to + i, slot, run * sizeof(float));
      else
        for (size_t j = 0; j < run; ++j) to[i + j] = loadSample(slot[j]);
      i += run;
      at += run;
      if (at == end) at = 0;
    }

    // Any sample of a newer cycle loaded above makes its claim visible here.
    if (claimed_.load(std::memory_order_relaxed) > start + capacityFrames_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Cycles are contiguous in frames but for the producer's returns to the
    // start, so a cycle overwritten leaves this gap.
    if (lostFrames) *lostFrames = start - readFrame_ - (skipped - readSkipped_);
    if (rate) *rate = cycleRate;
    readFrame_ = start + frames;
    readSkipped_ = skipped;
    taken_.store(readCycle_, std::memory_order_release);
    return true;
  }
}

}  // namespace pwb
