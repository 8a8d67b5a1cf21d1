// When to try the broker again: 1 s, doubling up to 30 s, each delay spread
// by up to a fifth either way so that bridges that lost the same broker do
// not all come back in the same second.
#pragma once

#include <random>

namespace mqtt {

class Backoff {
public:
    static constexpr int kFirstMs = 1000;
    static constexpr int kMaxMs = 30000;

    explicit Backoff(unsigned seed = std::random_device{}(), int firstMs = kFirstMs,
                     int maxMs = kMaxMs)
        : random_(seed), firstMs_(firstMs), maxMs_(maxMs) {}

    // The delay before the next attempt; each call doubles the next one.
    int next();
    // After a connection that worked: start again from the first delay.
    void reset() { attempt_ = 0; }
    int attempts() const { return attempt_; }

private:
    std::mt19937 random_;
    int firstMs_;
    int maxMs_;
    int attempt_ = 0;
};

}  // namespace mqtt
