// Owners of a CUDA stream and of an event. Every status is tested and logged, never raised, so that an owner
// can be torn down on any path.
#pragma once

#include "platform/cuda_platform.h"
#include "utils.h"

// A stream created with default flags; destroying the owner waits for the stream's work first.
class StreamOwner {
 public:
  StreamOwner() { VORTAN_CHECK(cudaStreamCreate(&stream_)); }
  ~StreamOwner() {
    if (stream_ == nullptr) return;
    VORTAN_CHECK(cudaStreamSynchronize(stream_));
    VORTAN_CHECK(cudaStreamDestroy(stream_));
  }
  StreamOwner(StreamOwner const&) = delete;
  StreamOwner& operator=(StreamOwner const&) = delete;
  cudaStream_t get() const { return stream_; }

 private:
  cudaStream_t stream_ = nullptr;
};

class EventOwner {
 public:
  explicit EventOwner(unsigned flags = cudaEventDefault) { VORTAN_CHECK(cudaEventCreateWithFlags(&event_, flags)); }
  ~EventOwner() {
    if (event_ != nullptr) VORTAN_CHECK(cudaEventDestroy(event_));
  }
  EventOwner(EventOwner&& other) noexcept : event_(other.event_) { other.event_ = nullptr; }
  EventOwner(EventOwner const&) = delete;
  EventOwner& operator=(EventOwner const&) = delete;
  cudaEvent_t get() const { return event_; }

 private:
  cudaEvent_t event_ = nullptr;
};
