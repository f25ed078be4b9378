// A host callback object for tests: records every message it is given.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ICorvaneInterface.h"
#include "platform/Sync.h"

class RecordingHost : public plat::ComObject<RecordingHost, ICorvaneInterface> {
 public:
  struct Entry {
    char kind;  // 'I', 'W', 'E'
    HRESULT code;
    std::string message;
    std::string source;
    WORD category;
  };

  HRESULT SetConnectedClients(int32_t count) override {
    std::lock_guard<std::mutex> hold(m_);
    clients_ = count;
    return 0;
  }
  HRESULT LogInformation(const std::string& message, const std::string& source, HRESULT code, WORD category) override {
    return add({'I', code, message, source, category});
  }
  HRESULT LogError(HRESULT code, const std::string& message, const std::string& source, WORD category) override {
    return add({'E', code, message, source, category});
  }
  HRESULT LogWarning(HRESULT code, const std::string& message, const std::string& source, WORD category) override {
    return add({'W', code, message, source, category});
  }

  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> hold(m_);
    return entries_;
  }
  int32_t clients() {
    std::lock_guard<std::mutex> hold(m_);
    return clients_;
  }
  bool has(const std::string& text) {
    for (const auto& e : entries())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }
  // Waits until a message holding the text arrives.
  bool waitFor(const std::string& text, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (has(text)) return true;
      plat::sleepMs(10);
    }
    return has(text);
  }
  bool throwNext = false;
  // Milliseconds that each message takes, as a host that writes each one to a store
  // (the event log) takes them; 0: none.
  std::atomic<int> delayMs{0};

 private:
  HRESULT add(Entry e) {
    if (const int ms = delayMs.load(); ms > 0) plat::sleepMs(static_cast<DWORD>(ms));
    std::lock_guard<std::mutex> hold(m_);
    if (throwNext) {
      throwNext = false;
      throw std::runtime_error("host failure");
    }
    entries_.push_back(std::move(e));
    return 0;
  }
  std::mutex m_;
  std::vector<Entry> entries_;
  int32_t clients_ = 0;
};
