/*
 * registryTree.cpp --
 *
 *    HKEY_LOCAL_MACHINE as a tree of keys: finding, creating and deleting
 *    keys by path, names compared without regard to case.
 */

#include "machine.h"

namespace winsim {
namespace detail {

// Walks down one level per part, folding each since subkeys is looked up by fold; a missing part
// gives null, an empty path root itself.
RegKey *FindKey(RegKey *root, const KeyPath &path) {
   thread_local std::string folded; /* its buffer kept from one call to the next */
   RegKey *key = root;
   for (const std::string &part : path) {
      FoldTo(part, &folded);
      auto it = key->subkeys.find(folded);
      if (it == key->subkeys.end()) {
         return nullptr;
      }
      key = it->second.get();
   }
   return key;
}

RegKey *FindFoldedKey(RegKey *root, const std::vector<std::string> &folded) {
   RegKey *key = root;
   for (const std::string &part : folded) {
      auto it = key->subkeys.find(part);
      if (it == key->subkeys.end()) {
         return nullptr;
      }
      key = it->second.get();
   }
   return key;
}

namespace {

/* The sub key of key whose fold is folded, named name when created (*created). */
RegKey *FoldedSubKey(RegKey *key, const std::string &name, const std::string &folded,
                     bool *created) {
   auto it = key->subkeys.find(folded);
   // A missing entry is inserted empty, so a null slot marks a new key.
   std::unique_ptr<RegKey> &slot = it != key->subkeys.end() ? it->second : key->subkeys[folded];
   *created = slot == nullptr;
   if (*created) {
      slot = std::make_unique<RegKey>();
      // Only a new key takes the name: "Soft" asked for again as "SOFT" keeps "Soft".
      slot->name = name;
   }
   return slot.get();
}

}  // namespace

RegKey *SubKey(RegKey *key, const std::string &name, bool *created) {
   thread_local std::string folded;
   FoldTo(name, &folded);
   return FoldedSubKey(key, name, folded, created);
}

// The caller must pass folded[i] as the fold of path[i], with at least as many entries as path;
// neither is checked.
RegKey *CreateFoldedKeyPath(RegKey *root, const KeyPath &path,
                            const std::vector<std::string> &folded, bool *created) {
   RegKey *key = root;
   *created = false;
   for (size_t i = 0; i < path.size(); i++) {
      key = FoldedSubKey(key, path[i], folded[i], created);
   }
   return key;
}

RegKey *CreateKeyPath(RegKey *root, const KeyPath &path, bool *created) {
   RegKey *key = root;
   *created = false;
   for (const std::string &part : path) {
      // Each step overwrites *created, so it ends up telling of the last part alone.
      key = SubKey(key, part, created);
   }
   return key;
}

void DeleteKeyPath(RegKey *root, const KeyPath &path) {
   if (path.empty()) {
      // The root has no parent entry to erase, so it is emptied in place and pointers to it stay
      // valid.
      root->subkeys.clear();
      root->values.clear();
      return;
   }
   RegKey *parent = FindKey(root, KeyPath(path.begin(), path.end() - 1));
   if (parent != nullptr) {
      // Erasing the entry destroys the key and its whole subtree; an absent name changes nothing.
      parent->subkeys.erase(Fold(path.back()));
   }
}

KeyPath SplitToolPath(const std::string &ansiPath) {
   KeyPath path;
   // Converted before splitting, as a double-byte character's trail byte can equal a backslash,
   // while UTF-8 has no such overlap.
   std::string utf8 = AnsiToUtf8(ansiPath);
   size_t start = 0;
   while (start <= utf8.size()) {
      size_t end = utf8.find('\\', start);
      if (end == std::string::npos) {
         end = utf8.size();
      }
      if (end > start) {
         path.push_back(utf8.substr(start, end - start));
      }
      start = end + 1;
   }
   return path;
}

}  // namespace detail
}  // namespace winsim
