/* Stand-in for the macOS frameworks the agent loads at run time: the same exported C
 * functions and constants, with behaviour chosen by environment variables read at call time
 * and counters the tests read back through fake_mac_count().
 *
 * Variants (one compile definition each):
 *   FAKE_MAC_FULL      everything
 *   FAKE_MAC_NOSCREEN  no screen calls: no CGPreflightScreenCaptureAccess /
 *                      CGRequestScreenCaptureAccess, and no CGMainDisplayID /
 *                      CGDisplayCreateImage / CGImageGetDataProvider / CGDataProviderCopyData /
 *                      CGDisplayBounds
 *   FAKE_MAC_NOAX      no AXIsProcessTrusted / AXIsProcessTrustedWithOptions
 *
 * Environment:
 *   FAKE_MAC_AX_TRUSTED=1      the process holds Accessibility
 *   FAKE_MAC_SCREEN_TRUSTED=1  the process holds Screen Recording
 *   FAKE_MAC_DICT_FAIL=1       CFDictionaryCreate returns NULL
 *   FAKE_MAC_DISPLAY=WxH       pixel size of the main display image (default 64x48)
 *   FAKE_MAC_POINTS=WxH        size CGDisplayBounds reports (default: the pixel size;
 *                              0x0 gives CGRectZero, as for a display that has gone away)
 *   FAKE_MAC_ROW_PADDING=N     bytes per row beyond width * 4, may be negative (default 16)
 *   FAKE_MAC_BITS_PER_PIXEL=N  what CGImageGetBitsPerPixel reports (default 32)
 *   FAKE_MAC_IMAGE_FAIL=1      CGDisplayCreateImage returns NULL
 *   FAKE_MAC_DATA_FAIL=1       CGDataProviderCopyData returns NULL
 *   FAKE_MAC_DATA_SHORT=N      the copied data is N bytes shorter than height * bytes per row
 *
 *   FAKE_MAC_EVENT_FAIL=N      the N-th event made since the last reset (counting from 1) is
 *                              not made: its creation returns NULL
 *
 * Events: every event posted, cursor warp and mouse association is written as one line into
 * the event log (fake_mac_event_log()), where the tests also note their pauses
 * (fake_mac_note()):
 *   mouse T (X,Y) button B [flags 0xF] [clicks N]    key C down|up [flags 0xF] [text "…"]
 *   scroll D                              warp (X,Y)       associate 0|1
 * Flags show when they were set, the click state (field 1) when it was set to another value
 * than 0. A post at another tap than the HID tap (0), an event made
 * with a source, and a scroll event not in line units with one wheel are counted as
 * wrong_tap, with_source and bad_scroll.
 *
 * Image pattern: the pixel at (x, y) of the n-th image made since the last reset holds the
 * bytes x, y, n, 0x5A (blue, green, red, unused; each modulo 256); row padding bytes are 0xEE.
 *
 * Every CF object made here (dictionary, image, data) is tracked: CFRelease of NULL, of an
 * object not made here, or of one already released counts as a bad release; any use of a
 * released object counts as released_before_use.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef unsigned char Boolean;
typedef long CFIndex;
typedef uint32_t CGDirectDisplayID;
typedef double CGFloat;
typedef struct {
  CGFloat x;
  CGFloat y;
} CGPoint;
typedef struct {
  CGFloat width;
  CGFloat height;
} CGSize;
typedef struct {
  CGPoint origin;
  CGSize size;
} CGRect;

enum {
  TAG_BOOLEAN = 0x0b001,
  TAG_STRING = 0x57a1,
  TAG_DICTIONARY = 0xd1c7,
  TAG_IMAGE = 0x1a6e,
  TAG_PROVIDER = 0x9a0d,
  TAG_DATA = 0xda7a,
  TAG_EVENT = 0xe7e7,
};

enum EventKind { EVENT_MOUSE, EVENT_KEY, EVENT_SCROLL };

struct FakeEvent {
  int tag;
  enum EventKind kind;
  uint32_t type;
  CGPoint at;
  uint32_t button;
  uint16_t key_code;
  bool down;
  int32_t wheel;
  bool flags_set;
  uint64_t flags;
  int64_t click_state;
  char text[128];
};

enum { MAIN_DISPLAY = 0x2a };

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

struct FakeImage;

/* Owned by its image, as the real CGImageGetDataProvider result is (the "Get" rule). */
struct FakeProvider {
  int tag;
  struct FakeImage* image;
};

struct FakeImage {
  int tag;
  size_t width;
  size_t height;
  size_t bytes_per_row;
  int number;
  struct FakeProvider provider;
};

struct FakeData {
  int tag;
  CFIndex length;
  unsigned char bytes[];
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
  int images_created;
  int images_released;
  int data_created;
  int data_released;
  int wrong_display;
  int event_attempts;
  int events_created;
  int events_released;
  int events_posted;
  int wrong_tap;
  int with_source;
  int bad_scroll;
} counts;

static char event_log[1 << 16];
static size_t event_log_length;

/* Objects created and not yet released; a pointer outside this set is not live. */
#define MAX_LIVE 16
static struct FakeObject* live[MAX_LIVE];

static bool env_is_one(const char* name) {
  const char* value = getenv(name);
  return value != NULL && strcmp(value, "1") == 0;
}

static long env_long(const char* name, long fallback) {
  const char* value = getenv(name);
  return value != NULL && *value != '\0' ? strtol(value, NULL, 10) : fallback;
}

static int live_slot(const void* object) {
  if (object == NULL) return -1;
  for (int i = 0; i < MAX_LIVE; ++i) {
    if (live[i] == object) return i;
  }
  return -1;
}

/* The object when it is live and of the kind asked for; otherwise counts the misuse. */
static void* live_object(const void* object, int tag) {
  int slot = live_slot(object);
  if (slot < 0 || live[slot]->tag != tag) {
    ++counts.released_before_use;
    return NULL;
  }
  return live[slot];
}

static void* track(size_t size, int tag) {
  int slot = -1;
  for (int i = 0; i < MAX_LIVE && slot < 0; ++i) {
    if (live[i] == NULL) slot = i;
  }
  if (slot < 0) return NULL;
  struct FakeObject* object = calloc(1, size);
  if (object == NULL) return NULL;
  object->tag = tag;
  live[slot] = object;
  return object;
}

static int count_live(int tag) {
  int n = 0;
  for (int i = 0; i < MAX_LIVE; ++i) n += live[i] != NULL && (tag == 0 || live[i]->tag == tag);
  return n;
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
  FAKE_COUNT(images_created)
  FAKE_COUNT(images_released)
  FAKE_COUNT(data_created)
  FAKE_COUNT(data_released)
  FAKE_COUNT(wrong_display)
  FAKE_COUNT(events_created)
  FAKE_COUNT(events_released)
  FAKE_COUNT(events_posted)
  FAKE_COUNT(wrong_tap)
  FAKE_COUNT(with_source)
  FAKE_COUNT(bad_scroll)
#undef FAKE_COUNT
  if (strcmp(name, "live_dictionaries") == 0) return count_live(TAG_DICTIONARY);
  if (strcmp(name, "live_images") == 0) return count_live(TAG_IMAGE);
  if (strcmp(name, "live_data") == 0) return count_live(TAG_DATA);
  if (strcmp(name, "live_events") == 0) return count_live(TAG_EVENT);
  if (strcmp(name, "live_objects") == 0) return count_live(0);
  return -1;
}

void fake_mac_reset(void) {
  for (int i = 0; i < MAX_LIVE; ++i) {
    free(live[i]);
    live[i] = NULL;
  }
  memset(&counts, 0, sizeof counts);
  event_log_length = 0;
  event_log[0] = '\0';
}

/* Lines that do not fit any more are cut off; the tests then see a shorter log. */
void fake_mac_note(const char* line) {
  int written =
      snprintf(event_log + event_log_length, sizeof event_log - event_log_length, "%s\n", line);
  if (written > 0 && (size_t)written < sizeof event_log - event_log_length) {
    event_log_length += (size_t)written;
  } else {
    event_log[event_log_length] = '\0';
  }
}

const char* fake_mac_event_log(void) {
  return event_log;
}

const void* CFDictionaryCreate(const void* allocator, const void** keys, const void** values,
                               CFIndex count, const void* key_callbacks,
                               const void* value_callbacks) {
  (void)allocator;
  if (env_is_one("FAKE_MAC_DICT_FAIL")) return NULL;
  struct FakeDictionary* dictionary = track(sizeof *dictionary, TAG_DICTIONARY);
  if (dictionary == NULL) return NULL;
  dictionary->count = count;
  dictionary->key = count > 0 ? keys[0] : NULL;
  dictionary->value = count > 0 ? values[0] : NULL;
  dictionary->key_callbacks = key_callbacks != NULL;
  dictionary->value_callbacks = value_callbacks != NULL;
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
  switch (live[slot]->tag) {
    case TAG_DICTIONARY:
      ++counts.dictionaries_released;
      break;
    case TAG_IMAGE:
      ++counts.images_released;
      break;
    case TAG_DATA:
      ++counts.data_released;
      break;
    case TAG_EVENT:
      ++counts.events_released;
      break;
  }
  free(live[slot]);
  live[slot] = NULL;
}

const unsigned char* CFDataGetBytePtr(const void* data) {
  const struct FakeData* object = live_object(data, TAG_DATA);
  return object != NULL ? object->bytes : NULL;
}

CFIndex CFDataGetLength(const void* data) {
  const struct FakeData* object = live_object(data, TAG_DATA);
  return object != NULL ? object->length : 0;
}

size_t CGImageGetWidth(const void* image) {
  const struct FakeImage* object = live_object(image, TAG_IMAGE);
  return object != NULL ? object->width : 0;
}

size_t CGImageGetHeight(const void* image) {
  const struct FakeImage* object = live_object(image, TAG_IMAGE);
  return object != NULL ? object->height : 0;
}

size_t CGImageGetBytesPerRow(const void* image) {
  const struct FakeImage* object = live_object(image, TAG_IMAGE);
  return object != NULL ? object->bytes_per_row : 0;
}

size_t CGImageGetBitsPerPixel(const void* image) {
  if (live_object(image, TAG_IMAGE) == NULL) return 0;
  return (size_t)env_long("FAKE_MAC_BITS_PER_PIXEL", 32);
}

#ifndef FAKE_MAC_NOSCREEN
/* "WxH"; false when unset or malformed. */
static bool env_size(const char* name, long* width, long* height) {
  const char* value = getenv(name);
  return value != NULL && sscanf(value, "%ldx%ld", width, height) == 2 && *width >= 0 &&
         *height >= 0;
}

static void display_pixels(long* width, long* height) {
  if (!env_size("FAKE_MAC_DISPLAY", width, height)) {
    *width = 64;
    *height = 48;
  }
}

CGDirectDisplayID CGMainDisplayID(void) {
  return MAIN_DISPLAY;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  CGRect bounds = {{0, 0}, {0, 0}};
  if (display != MAIN_DISPLAY) {
    ++counts.wrong_display;
    return bounds;
  }
  long width, height;
  if (!env_size("FAKE_MAC_POINTS", &width, &height)) display_pixels(&width, &height);
  bounds.size.width = (CGFloat)width;
  bounds.size.height = (CGFloat)height;
  return bounds;
}

const void* CGDisplayCreateImage(CGDirectDisplayID display) {
  if (display != MAIN_DISPLAY) {
    ++counts.wrong_display;
    return NULL;
  }
  if (env_is_one("FAKE_MAC_IMAGE_FAIL")) return NULL;
  long width, height;
  display_pixels(&width, &height);
  long bytes_per_row = width * 4 + env_long("FAKE_MAC_ROW_PADDING", 16);
  struct FakeImage* image = track(sizeof *image, TAG_IMAGE);
  if (image == NULL) return NULL;
  image->width = (size_t)width;
  image->height = (size_t)height;
  image->bytes_per_row = bytes_per_row > 0 ? (size_t)bytes_per_row : 0;
  image->number = ++counts.images_created;
  image->provider.tag = TAG_PROVIDER;
  image->provider.image = image;
  return image;
}

const void* CGImageGetDataProvider(const void* image) {
  struct FakeImage* object = live_object(image, TAG_IMAGE);
  return object != NULL ? &object->provider : NULL;
}

const void* CGDataProviderCopyData(const void* provider) {
  const struct FakeProvider* source = provider;
  if (source == NULL || source->tag != TAG_PROVIDER) return NULL;
  const struct FakeImage* image = live_object(source->image, TAG_IMAGE);
  if (image == NULL || env_is_one("FAKE_MAC_DATA_FAIL")) return NULL;

  long length = (long)(image->height * image->bytes_per_row) - env_long("FAKE_MAC_DATA_SHORT", 0);
  if (length < 0) length = 0;
  struct FakeData* data = track(sizeof *data + (size_t)length, TAG_DATA);
  if (data == NULL) return NULL;
  data->length = length;
  memset(data->bytes, 0xEE, (size_t)length);
  for (size_t y = 0; y < image->height; ++y) {
    for (size_t x = 0; (x + 1) * 4 <= image->bytes_per_row && x < image->width; ++x) {
      size_t at = y * image->bytes_per_row + x * 4;
      if (at + 4 > (size_t)length) break;
      data->bytes[at] = (unsigned char)x;
      data->bytes[at + 1] = (unsigned char)y;
      data->bytes[at + 2] = (unsigned char)image->number;
      data->bytes[at + 3] = 0x5A;
    }
  }
  ++counts.data_created;
  return data;
}
#endif

#ifndef FAKE_MAC_NOAX
Boolean AXIsProcessTrusted(void) {
  ++counts.ax_checks;
  return env_is_one("FAKE_MAC_AX_TRUSTED");
}

Boolean AXIsProcessTrustedWithOptions(const void* options) {
  ++counts.ax_option_calls;
  bool prompt = false;
  if (options != NULL) {
    const struct FakeDictionary* dictionary = live_object(options, TAG_DICTIONARY);
    if (dictionary != NULL) {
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

/* Event functions: CoreGraphics, in every variant. */

static struct FakeEvent* make_event(const void* source, enum EventKind kind) {
  if (source != NULL) ++counts.with_source;
  ++counts.event_attempts;
  if (env_long("FAKE_MAC_EVENT_FAIL", 0) == counts.event_attempts) return NULL;
  struct FakeEvent* event = track(sizeof *event, TAG_EVENT);
  if (event == NULL) return NULL;
  event->kind = kind;
  ++counts.events_created;
  return event;
}

void* CGEventCreateMouseEvent(const void* source, uint32_t type, CGPoint at, uint32_t button) {
  struct FakeEvent* event = make_event(source, EVENT_MOUSE);
  if (event == NULL) return NULL;
  event->type = type;
  event->at = at;
  event->button = button;
  return event;
}

void* CGEventCreateKeyboardEvent(const void* source, uint16_t key_code, bool down) {
  struct FakeEvent* event = make_event(source, EVENT_KEY);
  if (event == NULL) return NULL;
  event->key_code = key_code;
  event->down = down;
  return event;
}

void* CGEventCreateScrollWheelEvent2(const void* source, uint32_t units, uint32_t wheel_count,
                                     int32_t wheel1, int32_t wheel2, int32_t wheel3) {
  if (units != 1 || wheel_count != 1 || wheel2 != 0 || wheel3 != 0) ++counts.bad_scroll;
  struct FakeEvent* event = make_event(source, EVENT_SCROLL);
  if (event == NULL) return NULL;
  event->wheel = wheel1;
  return event;
}

void CGEventSetFlags(void* event, uint64_t flags) {
  struct FakeEvent* object = live_object(event, TAG_EVENT);
  if (object == NULL) return;
  object->flags_set = true;
  object->flags = flags;
}

void CGEventSetIntegerValueField(void* event, uint32_t field, int64_t value) {
  struct FakeEvent* object = live_object(event, TAG_EVENT);
  if (object != NULL && field == 1) object->click_state = value;
}

/* Kept as UTF-8 for the log. */
void CGEventKeyboardSetUnicodeString(void* event, unsigned long length, const uint16_t* chars) {
  struct FakeEvent* object = live_object(event, TAG_EVENT);
  if (object == NULL) return;
  size_t at = 0;
  for (unsigned long i = 0; i < length && at + 5 < sizeof object->text; ++i) {
    uint32_t c = chars[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[++i] - 0xDC00);
    }
    if (c < 0x80) {
      object->text[at++] = (char)c;
    } else if (c < 0x800) {
      object->text[at++] = (char)(0xC0 | (c >> 6));
      object->text[at++] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      object->text[at++] = (char)(0xE0 | (c >> 12));
      object->text[at++] = (char)(0x80 | ((c >> 6) & 0x3F));
      object->text[at++] = (char)(0x80 | (c & 0x3F));
    } else {
      object->text[at++] = (char)(0xF0 | (c >> 18));
      object->text[at++] = (char)(0x80 | ((c >> 12) & 0x3F));
      object->text[at++] = (char)(0x80 | ((c >> 6) & 0x3F));
      object->text[at++] = (char)(0x80 | (c & 0x3F));
    }
  }
  object->text[at] = '\0';
}

void CGEventPost(uint32_t tap, void* event) {
  if (tap != 0) ++counts.wrong_tap;
  const struct FakeEvent* object = live_object(event, TAG_EVENT);
  if (object == NULL) return;
  ++counts.events_posted;
  char line[256];
  int n = 0;
  switch (object->kind) {
    case EVENT_MOUSE:
      n = snprintf(line, sizeof line, "mouse %u (%g,%g) button %u", object->type, object->at.x,
                   object->at.y, object->button);
      break;
    case EVENT_KEY:
      n = snprintf(line, sizeof line, "key %u %s", object->key_code, object->down ? "down" : "up");
      break;
    case EVENT_SCROLL:
      n = snprintf(line, sizeof line, "scroll %d", object->wheel);
      break;
  }
  if (object->flags_set && n > 0 && (size_t)n < sizeof line) {
    n += snprintf(line + n, sizeof line - (size_t)n, " flags 0x%llx",
                  (unsigned long long)object->flags);
  }
  if (object->click_state != 0 && n > 0 && (size_t)n < sizeof line) {
    n += snprintf(line + n, sizeof line - (size_t)n, " clicks %lld", (long long)object->click_state);
  }
  if (object->text[0] != '\0' && n > 0 && (size_t)n < sizeof line) {
    snprintf(line + n, sizeof line - (size_t)n, " text \"%s\"", object->text);
  }
  fake_mac_note(line);
}

int32_t CGWarpMouseCursorPosition(CGPoint at) {
  char line[96];
  snprintf(line, sizeof line, "warp (%g,%g)", at.x, at.y);
  fake_mac_note(line);
  return 0;
}

int32_t CGAssociateMouseAndMouseCursorPosition(int joined) {
  fake_mac_note(joined ? "associate 1" : "associate 0");
  return 0;
}
