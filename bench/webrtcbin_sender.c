// The raw direct path: a bare webrtcbin peer that sends a file to a browser over one data
// channel in 16 KiB messages, as fast as back-pressure allows, with none of the host's code.
// Configured as the host configures its peer connections: max-bundle, 127.0.0.1 as a local
// address when the machine has no other interface; no STUN (nothing to reach here).
// Usage: webrtcbin_sender FILE. Signalling is one line a message, fields split by tabs:
//   out: "offer <base64 SDP>", "candidate <m-line> <candidate>", "open", "sent <bytes>"
//   in:  "answer <base64 SDP>", "candidate <m-line> <candidate>"
// It exits when its input closes.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

// Bytes read and sent per message; the last one carries what is left. A 40000-byte file goes as
// 16384, 16384 and 7232.
enum { CHUNK = 16384 };
// Refilled up to the high mark whenever the queue falls under the low one.
static const guint64 QUEUE_HIGH = 4 * 1024 * 1024;
// Handed to the channel as its low threshold. The room between the two marks is 3 MiB, or 192 full
// messages a refill.
static const guint64 QUEUE_LOW = 1024 * 1024;

static GMainLoop* loop;
static GstElement* pipeline;
static GstElement* webrtc;
static GstWebRTCDataChannel* channel;
static FILE* file;
static guint64 sent;
// Both are written and read on the main loop alone, so they need no lock. sending is set once when
// the channel opens, finished when the file has been read to its end.
static gboolean sending, finished;
// 1 while a refill waits in the main loop. Atomic, because the channel's signals may come from
// another thread.
static gint refill_pending;
static GMutex out_lock;
static int exit_code;

static void say(const char* format, ...) G_GNUC_PRINTF(1, 2);
// Writes one whole line under the lock, as callbacks on other threads may print too, and flushes
// it because standard output to a pipe is otherwise held back in a buffer.
static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_mutex_lock(&out_lock);
  vfprintf(stdout, format, args);
  fputc('\n', stdout);
  fflush(stdout);
  g_mutex_unlock(&out_lock);
  va_end(args);
}

// Does not exit: it records the code and asks the loop to stop, so a caller must return by itself,
// and main then tears down and returns 1.
static void fail(const char* what) {
  fprintf(stderr, "webrtcbin_sender: %s\n", what);
  exit_code = 1;
  g_main_loop_quit(loop);
}

static gboolean has_non_loopback_interface(void) {
  struct ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) return TRUE;
  gboolean found = FALSE;
  for (struct ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    found = (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return found;
}

// On the main loop: sends until the queue reaches the high mark or the file ends.
static gboolean refill(gpointer unused) {
  (void)unused;
  // Cleared before the work, so a low signal that comes during the loop can queue another run;
  // cleared afterwards, that request would be lost.
  g_atomic_int_set(&refill_pending, 0);
  while (sending && !finished) {
    guint64 queued = 0;
    g_object_get(channel, "buffered-amount", &queued, NULL);
    // Tested before each message, so the queue may pass the high mark, but by less than one
    // message.
    if (queued >= QUEUE_HIGH) break;
    guint8* bytes = g_malloc(CHUNK);
    const size_t got = fread(bytes, 1, CHUNK, file);
    if (got == 0) {
      g_free(bytes);
      finished = TRUE;
      say("sent\t%" G_GUINT64_FORMAT, sent);
      break;
    }
    // The GBytes takes over the buffer and frees it with its last reference; bytes must not be
    // freed after this.
    GBytes* message = g_bytes_new_take(bytes, got);
    GError* error = NULL;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel, message, &error);
    g_bytes_unref(message);
    if (!ok) {
      fail(error ? error->message : "send failed");
      g_clear_error(&error);
      return G_SOURCE_REMOVE;
    }
    sent += got;
  }
  return G_SOURCE_REMOVE;
}

static void schedule_refill(void) {
  // However many signals and ticks come before refill runs, the one that turns 0 into 1 adds the
  // idle call and the rest do nothing.
  if (g_atomic_int_compare_and_exchange(&refill_pending, 0, 1)) g_idle_add(refill, NULL);
}

static void on_buffered_amount_low(GstWebRTCDataChannel* c, gpointer unused) {
  (void)c, (void)unused;
  schedule_refill();
}

// Also topped up on a timer: the low signal fires only on a crossing, and one missed would stall
// the transfer.
static gboolean refill_tick(gpointer unused) {
  (void)unused;
  schedule_refill();
  return G_SOURCE_CONTINUE;
}

static gboolean start_sending(gpointer unused) {
  (void)unused;
  // Can be queued twice, by on_open and by the state check in main. The second call must stop
  // here, or there would be two "open" lines and two timers.
  if (sending) return G_SOURCE_REMOVE;
  sending = TRUE;
  say("open");
  g_timeout_add(100, refill_tick, NULL);
  refill(NULL);
  return G_SOURCE_REMOVE;
}

static void on_open(GstWebRTCDataChannel* c, gpointer unused) {
  (void)c, (void)unused;
  g_idle_add(start_sending, NULL);
}

static void on_channel_error(GstWebRTCDataChannel* c, GError* error, gpointer unused) {
  (void)c, (void)unused;
  fprintf(stderr, "webrtcbin_sender: channel error: %s\n", error ? error->message : "?");
}

static void on_candidate(GstElement* element, guint mline, gchar* candidate, gpointer unused) {
  (void)element, (void)unused;
  say("candidate\t%u\t%s", mline, candidate);
}

static void on_offer(GstPromise* promise, gpointer unused) {
  (void)unused;
  GstWebRTCSessionDescription* offer = NULL;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply) {
    // The offer got here is a copy of its own, so it outlives the promise and is freed at the end.
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, NULL);
  }
  gst_promise_unref(promise);
  if (!offer) return fail("webrtcbin made no offer");
  // Said before it is set, so that no candidate can go out ahead of it.
  gchar* sdp = gst_sdp_message_as_text(offer->sdp);
  gchar* encoded = g_base64_encode((const guchar*)sdp, strlen(sdp));
  // Base64, since SDP text has line breaks that would split the one-line message.
  say("offer\t%s", encoded);
  g_free(encoded);
  g_free(sdp);
  g_signal_emit_by_name(webrtc, "set-local-description", offer, NULL);
  gst_webrtc_session_description_free(offer);
}

static void take_answer(const char* encoded) {
  gsize length = 0;
  guchar* text = g_base64_decode(encoded, &length);
  // The decoded bytes have no terminating zero, which the SDP parser needs.
  gchar* sdp_text = g_strndup((const gchar*)text, length);
  g_free(text);
  GstSDPMessage* sdp = NULL;
  if (gst_sdp_message_new_from_text(sdp_text, &sdp) != GST_SDP_OK) {
    g_free(sdp_text);
    return fail("the answer is not valid SDP");
  }
  g_free(sdp_text);
  // The description takes over sdp, so freeing the answer frees both.
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  g_signal_emit_by_name(webrtc, "set-remote-description", answer, NULL);
  gst_webrtc_session_description_free(answer);
}

static gboolean on_input(GIOChannel* input, GIOCondition condition, gpointer unused) {
  (void)condition, (void)unused;
  for (;;) {
    gchar* line = NULL;
    gsize length = 0;
    GError* error = NULL;
    const GIOStatus status = g_io_channel_read_line(input, &line, &length, NULL, &error);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    // End of input or a read error ends the program; the exit code stays 0 unless fail has set it.
    if (status != G_IO_STATUS_NORMAL) {
      g_clear_error(&error);
      g_main_loop_quit(loop);
      return G_SOURCE_REMOVE;
    }
    g_strchomp(line);
    // Split into three at most, so a candidate's own text stays whole in the last field.
    gchar** fields = g_strsplit(line, "\t", 3);
    if (g_strcmp0(fields[0], "answer") == 0 && fields[1]) {
      take_answer(fields[1]);
    } else if (g_strcmp0(fields[0], "candidate") == 0 && fields[1] && fields[2]) {
      g_signal_emit_by_name(webrtc, "add-ice-candidate",
                            (guint)g_ascii_strtoull(fields[1], NULL, 10), fields[2]);
    } else if (line[0]) {
      fprintf(stderr, "webrtcbin_sender: unknown line: %s\n", line);
    }
    g_strfreev(fields);
    g_free(line);
  }
}

static gboolean on_bus(GstBus* bus, GstMessage* message, gpointer unused) {
  (void)bus, (void)unused;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = NULL;
    gst_message_parse_error(message, &error, NULL);
    fprintf(stderr, "webrtcbin_sender: pipeline error: %s\n", error ? error->message : "?");
    g_clear_error(&error);
    if (!finished) fail("the pipeline failed before the file was sent");
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: webrtcbin_sender FILE\n");
    return 2;
  }
  file = fopen(argv[1], "rb");
  if (!file) {
    perror(argv[1]);
    return 1;
  }
  loop = g_main_loop_new(NULL, FALSE);

  pipeline = gst_pipeline_new(NULL);
  webrtc = gst_element_factory_make("webrtcbin", NULL);
  if (!webrtc) {
    fprintf(stderr, "webrtcbin_sender: no webrtcbin\n");
    return 1;
  }
  // The pipeline owns the element from here; webrtc is a borrowed pointer and is not released at
  // the end.
  gst_bin_add(GST_BIN(pipeline), webrtc);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, NULL);
  if (!has_non_loopback_interface()) {
    GObject* ice = NULL;
    g_object_get(webrtc, "ice-agent", &ice, NULL);
    gboolean added = FALSE;
    if (ice) g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    if (!added) fprintf(stderr, "webrtcbin_sender: could not gather on 127.0.0.1\n");
    if (ice) gst_object_unref(ice);
  }
  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), NULL);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_add_watch(bus, on_bus, NULL);
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    fprintf(stderr, "webrtcbin_sender: the pipeline would not start\n");
    return 1;
  }
  // Made before the offer, so that the offer has a data section to negotiate, and after the state
  // change, as webrtcbin makes none in the NULL state.
  g_signal_emit_by_name(webrtc, "create-data-channel", "bench", NULL, &channel);
  if (!channel) {
    fprintf(stderr, "webrtcbin_sender: no data channel\n");
    return 1;
  }
  // QUEUE_LOW must stay a guint64: the property is read from the argument list at that width.
  g_object_set(channel, "buffered-amount-low-threshold", QUEUE_LOW, NULL);
  g_signal_connect(channel, "on-open", G_CALLBACK(on_open), NULL);
  g_signal_connect(channel, "on-error", G_CALLBACK(on_channel_error), NULL);
  g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low), NULL);
  // It may have opened before its handlers were connected.
  GstWebRTCDataChannelState state = 0;
  g_object_get(channel, "ready-state", &state, NULL);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) g_idle_add(start_sending, NULL);

  g_signal_emit_by_name(webrtc, "create-offer", NULL,
                        gst_promise_new_with_change_func(on_offer, NULL, NULL));

  GIOChannel* input = g_io_channel_unix_new(0);
  // on_input reads until nothing is left, which on a blocking descriptor would hold up the main
  // loop.
  g_io_channel_set_flags(input, G_IO_FLAG_NONBLOCK, NULL);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);

  g_main_loop_run(loop);

  // Stops the pipeline's threads before the objects their callbacks use are released.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(channel);
  gst_object_unref(pipeline);
  g_io_channel_unref(input);
  fclose(file);
  return exit_code;
}
