// Sending frames, with their numbers and back-pressure kept by the engine's FrameAccounting.

#include "agent/core/desktop_agent.h"
#include "agent/core/message_fields.h"
#include "agent/core/outbound_messages.h"
#include "agent/core/ws_client.h"
#include "agent/stream/binary_frame.h"
#include "agent/stream/frame_encoder.h"
#include "common/latency_trace.h"

namespace orvi {

std::int64_t DesktopAgent::next_frame_id() {
  return frames_.next_frame_id();
}

void DesktopAgent::send_frame(FrameEncoder& encoder, const ImageView& image,
                              const CaptureArea& monitor, bool fast_frame,
                              std::int64_t traced_grab_us) {
  const ImageView scaled = encoder.resize_for_wire(image, fast_frame ? DRAG_MAX_SIDE : MAX_SIDE);
  // All six values of this frame at once, after the scaled size is known.
  publish_geometry(
      {{scaled.width, scaled.height, monitor.width, monitor.height}, {monitor.left, monitor.top}});
  std::string image_base64 =
      encode_jpeg(encoder, scaled, fast_frame ? DRAG_JPEG_QUALITY : JPEG_QUALITY);
  // A frame that was scaled and encoded marks capture as working again, after capture_frames
  // cleared the flag on an error.
  capture_enabled = true;
  const std::int64_t frame_id = next_frame_id();
  // traced_grab_us is zero when tracing was off at grab time, so only traced grabs log grab-start.
  if (traced_grab_us) latency_trace::event("agent.grab-start", frame_id, traced_grab_us);
  // Sent as text (binary false): the Base64 JPEG travels inside the JSON payload, not as a
  // separate body.
  send_frame_message(
      frame_message(frame_id, image_base64, scaled.width, scaled.height, unix_time_ms()), false,
      frame_id);
}

bool DesktopAgent::send_binary_frame(BinaryFrameHeader header, std::string jpeg) {
  // The id is drawn even when the prefix then fails, so the sequence can skip a number.
  header.frame_id = next_frame_id();
  auto prefix = binary_frame_prefix(header);
  if (!prefix) {
    // The JPEG buffer still goes back to the pool when the header is over the limit.
    frame_buffers_.give_back(std::move(jpeg));
    return false;
  }
  return send_frame_message(std::move(*prefix), true, header.frame_id, std::move(jpeg));
}

bool DesktopAgent::send_frame_message(std::string payload, bool binary, std::int64_t frame_id,
                                      std::string body) {
  auto ws = current_ws();
  // Without a live socket, the frame is dropped before it is counted as queued, and its body is
  // returned to the pool.
  if (!ws || !connected) {
    frame_buffers_.give_back(std::move(body));
    return false;
  }
  // Before the hand-over: the write can complete before send_frame returns.
  frames_.note_frame_queued(frame_id);
  latency_trace::event("agent.frame-queued", frame_id);
  const bool queued = ws->send_frame(std::move(payload), std::move(body), binary,
                                     [this, frame_id](bool written, std::string written_body) {
                                       frame_buffers_.give_back(std::move(written_body));
                                       frame_write_ended(frame_id, written);
                                     });
  // A refused hand-over is closed at once as not written, balancing the note_frame_queued above.
  if (!queued) frame_write_ended(frame_id, false);
  return queued;
}

void DesktopAgent::frame_write_ended(std::int64_t frame_id, bool written) {
  if (written) latency_trace::event("agent.frame-written", frame_id);
  frames_.note_frame_written(frame_id, written, now());
}

void DesktopAgent::note_frame_sent(std::int64_t frame_id) {
  frames_.note_frame_sent(frame_id, now());
}

void DesktopAgent::handle_frame_ack(const nlohmann::json& message) {
  frames_.acknowledge(whole_number_field(message, "frameId"));
}

bool DesktopAgent::should_pause_for_frame_backpressure() {
  // Capture also pauses while RTC capture is active or no control session exists, not only when
  // frames are at the limit.
  if (rtc_capture_active()) return true;
  if (!has_control_sessions()) return true;
  return frames_.at_limit(now());
}

void DesktopAgent::pause_for_frame_backpressure() {
  // While the link is still taking the last frame, go on as soon as it has, not a pause later.
  if (frames_.wait_while_writing(timings_.backpressure_pause_s, [this] { return !running; })) {
    return;
  }
  pause_for(timings_.backpressure_pause_s);
}

void DesktopAgent::reset_frame_backpressure() {
  frames_.reset();
}

std::size_t DesktopAgent::frames_in_flight() const {
  return frames_.in_flight();
}

bool DesktopAgent::frame_being_written() const {
  return frames_.writing();
}

}  // namespace orvi
