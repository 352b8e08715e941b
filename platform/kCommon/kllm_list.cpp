// Doubly linked lists of caller-owned nodes that begin with KListNode links.
#include "kCommon.h"

namespace {

// Keeps chains of caller-owned nodes consistent through their prev and next links, without
// allocating or freeing. Adding and counting accept any node of a chain and first walk back to its
// head, while the end search only walks forward from the node it is given. Both removal calls
// share one unlink step.
KListNode* headOf(KListNode* node) {
  while (node != nullptr && node->prev != nullptr) node = node->prev;
  return node;
}

// Unlinks node; returns the head of what remains.
KListNode* unlink(KListNode* node) {
  // Found before the links change: in A, B, C, removing B gives A and removing A gives B; a lone
  // node gives null.
  KListNode* head = node->prev != nullptr ? headOf(node->prev) : node->next;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  node->next = nullptr;
  node->prev = nullptr;
  return head;
}

}  // namespace

extern "C" {

KHOST_API KListNode* kllm_AddToList(KListNode* list, int where, KListNode* node) {
  if (node == nullptr) return list;
  KListNode* head = headOf(list);
  node->next = nullptr;
  node->prev = nullptr;
  if (head == nullptr) return node;
  // Only 2 prepends; any other value appends.
  if (where == 2) {
    node->next = head;
    head->prev = node;
    return node;
  }
  KListNode* last = kllm_End(head);
  last->next = node;
  node->prev = last;
  return head;
}

KHOST_API KListNode* kllm_DeleteFromList(KListNode* node) {
  return node != nullptr ? unlink(node) : nullptr;
}

KHOST_API void kllm_Delete(KListNode* node) {
  if (node != nullptr) unlink(node);
}

KHOST_API KListNode* kllm_End(KListNode* list) {
  if (list == nullptr) return nullptr;
  while (list->next != nullptr) list = list->next;
  return list;
}

KHOST_API int32_t kllm_Count(KListNode* list) {
  int32_t count = 0;
  for (KListNode* node = headOf(list); node != nullptr; node = node->next) ++count;
  return count;
}

}  // extern "C"
