// SPDX-License-Identifier: MIT
// The simulated audio system's IO procs: each started proc has a delivery
// thread that hands the cycles of the script's plan to its block, in order,
// on the block's queue.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/sim/state.h"

namespace sim {
namespace {

// One cycle's input, owned by the closure that hands it to the block.
struct Cycle {
  static constexpr uint32_t kRoom = 16;  // buffer records fill may use
  std::vector<uint64_t> listStorage;     // an AudioBufferList, 8-byte aligned
  std::vector<std::vector<uint8_t>> samples;
  AudioBufferListWith<1> output{};
  AudioTimeStamp now{};
  AudioTimeStamp inputTime{};

  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(listStorage.data()); }
};

std::shared_ptr<Cycle> makeCycle(const AudioStreamBasicDescription& format, uint32_t frames,
                                 uint64_t index) {
  auto cycle = std::make_shared<Cycle>();
  bool interleaved = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  uint32_t buffers = interleaved ? 1 : format.mChannelsPerFrame;
  uint32_t room = std::max(buffers, Cycle::kRoom);
  size_t bytes = offsetof(AudioBufferList, mBuffers) + room * sizeof(AudioBuffer);
  cycle->listStorage.assign((bytes + 7) / 8, 0);
  AudioBufferList* list = cycle->list();
  list->mNumberBuffers = buffers;
  cycle->samples.resize(buffers);
  for (uint32_t i = 0; i < buffers; ++i) {
    // Non-interleaved: mBytesPerFrame is that of one channel.
    cycle->samples[i].assign(size_t(frames) * format.mBytesPerFrame, 0);
    list->mBuffers[i].mNumberChannels = interleaved ? format.mChannelsPerFrame : 1;
    list->mBuffers[i].mDataByteSize = uint32_t(cycle->samples[i].size());
    list->mBuffers[i].mData = cycle->samples[i].data();
  }
  cycle->output.mNumberBuffers = 0;
  cycle->inputTime.mSampleTime = double(index) * frames;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  cycle->now.mHostTime = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  cycle->now.mSampleTime = cycle->inputTime.mSampleTime;
  cycle->inputTime.mHostTime = cycle->now.mHostTime;
  return cycle;
}

bool live(const State& s, const AudioDeviceIOProc* proc, uint64_t generation, uint64_t epoch) {
  return s.generation == generation && proc->generation == generation && proc->running &&
         !proc->destroyed && proc->epoch == epoch;
}

// The device of proc ends on its own: IsAlive goes to 0 and its listeners
// hear of it on their queues.
void endDevice(State& s, AudioDeviceIOProc* proc) {
  Lock lock(s.mutex);
  Aggregate* aggregate = findAggregate(s, proc->device);
  if (aggregate == nullptr || !aggregate->alive) return;
  aggregate->alive = false;
  for (Listener& listener : aggregate->aliveListeners) {
    listener.queue.async([block = listener.block] {
      const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsAlive,
                                               kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
      block(1, &address);
    });
  }
}

void deliver(AudioDeviceIOProc* proc, uint64_t generation, uint64_t epoch, CyclePlan plan,
             AudioStreamBasicDescription format) {
  State& s = state();
  for (uint64_t index = 0; plan.count < 0 || index < uint64_t(plan.count); ++index) {
    if (plan.endDeviceAfter >= 0 && index == uint64_t(plan.endDeviceAfter)) {
      endDevice(s, proc);
      return;
    }
    {
      Lock lock(s.mutex);
      if (!live(s, proc, generation, epoch)) return;
    }
    std::shared_ptr<Cycle> cycle = makeCycle(format, plan.frames, index);
    if (plan.fill) plan.fill(index, cycle->list());
    // Checked again when the queue gets to it: a stop drops what is queued.
    proc->queue.async([proc, generation, epoch, cycle] {
      State& s = state();
      {
        Lock lock(s.mutex);
        if (!live(s, proc, generation, epoch)) return;
      }
      proc->block(&cycle->now, cycle->list(), &cycle->inputTime, cycle->output.list(),
                  &cycle->now);
    });
    Lock lock(s.mutex);
    s.stopped.wait_for(lock, std::chrono::duration<double>(plan.periodSeconds),
                       [&] { return !live(s, proc, generation, epoch); });
  }
}

}  // namespace

// Ends a proc's delivery. The delivery thread is joined unless this is that
// thread; the capture queue is never waited for, so a block that is running
// may finish its cycle, and one that stops its own device does not deadlock.
void halt(State& s, Lock& lock, AudioDeviceIOProc* proc) {
  proc->running = false;
  std::thread delivery = std::move(proc->delivery);
  s.stopped.notify_all();
  if (!delivery.joinable()) return;
  if (delivery.get_id() == std::this_thread::get_id()) {
    delivery.detach();
    return;
  }
  lock.unlock();
  delivery.join();
  lock.lock();
}

}  // namespace sim

using sim::Lock;
using sim::State;

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             DispatchQueue queue,
                                             AudioObjectPropertyListenerBlock listener) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioObjectAddPropertyListenerBlock", object, address);
  if (OSStatus status = sim::ruled(s, call, address != nullptr)) return status;
  if (!address || !queue.valid() || !listener) return kAudio_ParamError;
  sim::Aggregate* aggregate = sim::findAggregate(s, object);
  if (aggregate == nullptr) return kAudioHardwareBadObjectError;
  if (address->mSelector != kAudioDevicePropertyDeviceIsAlive)
    return kAudioHardwareUnknownPropertyError;
  aggregate->aliveListeners.push_back({queue, std::move(listener)});
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID device, DispatchQueue queue,
                                            AudioDeviceIOBlock block) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioDeviceCreateIOProcIDWithBlock", device);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  if (!outIOProcID || !queue.valid() || !block) return kAudio_ParamError;
  if (!sim::isDevice(s, device)) return kAudioHardwareBadObjectError;
  auto* proc = new AudioDeviceIOProc(device, queue, std::move(block), s.generation);
  s.procs.push_back(proc);
  call.procID = proc;
  *outIOProcID = proc;
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  AudioDeviceIOProc* proc = nullptr;
  if (OSStatus status = sim::procCall(s, "AudioDeviceStart", device, procID, &proc)) return status;
  if (proc->running) return kAudioHardwareNoError;
  proc->running = true;
  ++proc->epoch;
  AudioStreamBasicDescription format = s.tapFormat;
  if (const sim::Aggregate* aggregate = sim::findAggregate(s, device)) format = aggregate->format;
  // A thread left over from an earlier run that stopped itself has ended
  // its loop already; it is let go.
  if (proc->delivery.joinable()) proc->delivery.detach();
  proc->delivery = std::thread(sim::deliver, proc, s.generation, proc->epoch, s.plan, format);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  AudioDeviceIOProc* proc = nullptr;
  if (OSStatus status = sim::procCall(s, "AudioDeviceStop", device, procID, &proc)) return status;
  sim::halt(s, lock, proc);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  AudioDeviceIOProc* proc = nullptr;
  if (OSStatus status = sim::procCall(s, "AudioDeviceDestroyIOProcID", device, procID, &proc)) return status;
  proc->destroyed = true;
  sim::halt(s, lock, proc);
  return kAudioHardwareNoError;
}
