#pragma once

namespace quorvex {

// The states of an HttpProxyChannel and the moves between them. A request
// goes: reading it, then either the chain's own answer, a refusal (then the
// client is drained), or upstream (connecting, sending the request, reading
// the response head, again from connecting for a retry), the response head,
// the body, and what is left of it once the body ended. Every state may move
// to kShutDown; kFinished only moves there.
//
// Threads: constants and pure functions, any thread.
struct HttpProxyChannelStates {
  enum State : int {
    kConstructed = 0,
    kReadingRequest = 1,
    kConnecting = 2,
    kSendingRequest = 3,
    kReadingResponse = 4,
    // The upstream response head to the client.
    kSendingResponse = 5,
    kRelayingBody = 6,
    kFinished = 7,
    kShutDown = 8,
    // The body ended; what is queued for the client still goes out.
    kSendingRestOfBody = 9,
    // The request chain's own answer, head only.
    kSendingLocalAnswer = 10,
    // An error status for a request that goes nowhere.
    kSendingRefusal = 11,
    // After a refusal: what the client still sends is dropped until it
    // closes.
    kDrainingClient = 12,
  };

  // Whether a channel may go from one state to the other.
  static bool CanMove(State from, State to);
  // The step a state belongs to: the states from kSendingRestOfBody on are
  // finer steps of kRelayingBody and kSendingResponse. The watchdog counts
  // progress in steps, and tests see steps.
  static State Step(State state);
  // Waiting for upstream: connecting, sending the request, reading the
  // response head.
  static bool IsWaitingForUpstream(State state) {
    return state == kConnecting || state == kSendingRequest || state == kReadingResponse;
  }
  // A head going to the client: the upstream response's, the chain's answer
  // or a refusal.
  static bool IsSendingHead(State state) {
    return state == kSendingResponse || state == kSendingLocalAnswer || state == kSendingRefusal;
  }
  static bool IsRelaying(State state) { return state == kRelayingBody || state == kSendingRestOfBody; }
};

}  // namespace quorvex
