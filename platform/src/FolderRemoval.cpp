#include "platform/FolderRemoval.h"

#include <mutex>
#include <utility>
#include <vector>

namespace plat {

namespace {

struct Listeners {
  std::mutex mutex;
  int next = 1;
  std::vector<std::pair<int, std::function<void(const std::string&)>>> list;
};

Listeners& listeners() {
  static Listeners* l = new Listeners();  // never destroyed: modules stop listening at their unload
  return *l;
}

}  // namespace

int listenForFolderRemoval(std::function<void(const std::string& folder)> listener) {
  Listeners& l = listeners();
  std::lock_guard<std::mutex> hold(l.mutex);
  const int id = l.next++;
  l.list.emplace_back(id, std::move(listener));
  return id;
}

void stopListeningForFolderRemoval(int id) {
  Listeners& l = listeners();
  std::lock_guard<std::mutex> hold(l.mutex);
  for (auto it = l.list.begin(); it != l.list.end(); ++it)
    if (it->first == id) {
      l.list.erase(it);
      return;
    }
}

void announceFolderRemoval(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Listeners& l = listeners();
  // Under the lock, so that a listener never runs after it stopped listening (a module
  // being unloaded); listeners only close descriptors and take their own locks.
  std::lock_guard<std::mutex> hold(l.mutex);
  for (const auto& [id, listener] : l.list) listener(path);
}

}  // namespace plat
