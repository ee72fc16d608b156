/* Stand-in for the macOS frameworks the agent loads at run time: the same exported C
 * functions and constants, with behaviour chosen by environment variables read at call time
 * and counters the tests read back through fake_mac_count().
 *
 * Variants (one compile definition each):
 *   FAKE_MAC_FULL      everything
 *   FAKE_MAC_NOSCREEN  no CGPreflightScreenCaptureAccess / CGRequestScreenCaptureAccess
 *   FAKE_MAC_NOAX      no AXIsProcessTrusted / AXIsProcessTrustedWithOptions
 *
 * Environment:
 *   FAKE_MAC_AX_TRUSTED=1      the process holds Accessibility
 *   FAKE_MAC_SCREEN_TRUSTED=1  the process holds Screen Recording
 *   FAKE_MAC_DICT_FAIL=1       CFDictionaryCreate returns NULL
 */

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

typedef unsigned char Boolean;
typedef long CFIndex;

enum { TAG_BOOLEAN = 0x0b001, TAG_STRING = 0x57a1, TAG_DICTIONARY = 0xd1c7 };

struct FakeObject {
  int tag;
};

struct FakeDictionary {
  int tag;
  CFIndex count;
  const void* key;
  const void* value;
  bool key_callbacks;
  bool value_callbacks;
};

static const struct FakeObject fake_true = {TAG_BOOLEAN};
static const struct FakeObject fake_prompt_key = {TAG_STRING};

/* Exported like the real constants: variables holding a pointer to the object. */
const void* kCFBooleanTrue = &fake_true;
const void* kAXTrustedCheckOptionPrompt = &fake_prompt_key;

static struct {
  int ax_checks;
  int ax_option_calls;
  int prompts_shown;
  int options_ok;
  int dictionaries_created;
  int dictionaries_released;
  int bad_releases;
  int released_before_use;
  int preflight_calls;
  int screen_requests;
  int screen_prompts_shown;
} counts;

/* Dictionaries created and not yet released; a pointer outside this set is not live. */
#define MAX_LIVE 16
static struct FakeDictionary* live[MAX_LIVE];

static bool env_is_one(const char* name) {
  const char* value = getenv(name);
  return value != NULL && strcmp(value, "1") == 0;
}

static int live_slot(const void* object) {
  if (object == NULL) return -1;
  for (int i = 0; i < MAX_LIVE; ++i) {
    if (live[i] == object) return i;
  }
  return -1;
}

int fake_mac_count(const char* name) {
#define FAKE_COUNT(field) \
  if (strcmp(name, #field) == 0) return counts.field;
  FAKE_COUNT(ax_checks)
  FAKE_COUNT(ax_option_calls)
  FAKE_COUNT(prompts_shown)
  FAKE_COUNT(options_ok)
  FAKE_COUNT(dictionaries_created)
  FAKE_COUNT(dictionaries_released)
  FAKE_COUNT(bad_releases)
  FAKE_COUNT(released_before_use)
  FAKE_COUNT(preflight_calls)
  FAKE_COUNT(screen_requests)
  FAKE_COUNT(screen_prompts_shown)
#undef FAKE_COUNT
  if (strcmp(name, "live_dictionaries") == 0) {
    int n = 0;
    for (int i = 0; i < MAX_LIVE; ++i) n += live[i] != NULL;
    return n;
  }
  return -1;
}

void fake_mac_reset(void) {
  for (int i = 0; i < MAX_LIVE; ++i) {
    free(live[i]);
    live[i] = NULL;
  }
  memset(&counts, 0, sizeof counts);
}

const void* CFDictionaryCreate(const void* allocator, const void** keys, const void** values,
                               CFIndex count, const void* key_callbacks,
                               const void* value_callbacks) {
  (void)allocator;
  if (env_is_one("FAKE_MAC_DICT_FAIL")) return NULL;
  int slot = -1;
  for (int i = 0; i < MAX_LIVE && slot < 0; ++i) {
    if (live[i] == NULL) slot = i;
  }
  if (slot < 0) return NULL;
  struct FakeDictionary* dictionary = calloc(1, sizeof *dictionary);
  if (dictionary == NULL) return NULL;
  dictionary->tag = TAG_DICTIONARY;
  dictionary->count = count;
  dictionary->key = count > 0 ? keys[0] : NULL;
  dictionary->value = count > 0 ? values[0] : NULL;
  dictionary->key_callbacks = key_callbacks != NULL;
  dictionary->value_callbacks = value_callbacks != NULL;
  live[slot] = dictionary;
  ++counts.dictionaries_created;
  return dictionary;
}

/* The real CFRelease crashes on NULL and on objects it does not own; here both count as bad
 * releases so the tests can see them. */
void CFRelease(const void* object) {
  int slot = live_slot(object);
  if (slot < 0) {
    ++counts.bad_releases;
    return;
  }
  free(live[slot]);
  live[slot] = NULL;
  ++counts.dictionaries_released;
}

#ifndef FAKE_MAC_NOAX
Boolean AXIsProcessTrusted(void) {
  ++counts.ax_checks;
  return env_is_one("FAKE_MAC_AX_TRUSTED");
}

Boolean AXIsProcessTrustedWithOptions(const void* options) {
  ++counts.ax_option_calls;
  bool prompt = false;
  if (options != NULL) {
    if (live_slot(options) < 0) {
      ++counts.released_before_use;
    } else {
      const struct FakeDictionary* dictionary = options;
      prompt = dictionary->key == &fake_prompt_key && dictionary->value == &fake_true;
      if (dictionary->count == 1 && prompt && !dictionary->key_callbacks &&
          !dictionary->value_callbacks) {
        ++counts.options_ok;
      }
    }
  }
  bool trusted = env_is_one("FAKE_MAC_AX_TRUSTED");
  if (!trusted && prompt) ++counts.prompts_shown;
  return trusted;
}
#endif

#ifndef FAKE_MAC_NOSCREEN
bool CGPreflightScreenCaptureAccess(void) {
  ++counts.preflight_calls;
  return env_is_one("FAKE_MAC_SCREEN_TRUSTED");
}

bool CGRequestScreenCaptureAccess(void) {
  ++counts.screen_requests;
  bool trusted = env_is_one("FAKE_MAC_SCREEN_TRUSTED");
  if (!trusted) ++counts.screen_prompts_shown;
  return trusted;
}
#endif
