// Owning handles for GStreamer's boxed values; its objects are GObjects and go in GObjectPtr.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include "handles/gobject_ptr.hpp"

namespace skiffly::rtc::detail {

using GstStructurePtr = Handle<GstStructure, gst_structure_free>;
using GstPromisePtr = Handle<GstPromise, gst_promise_unref>;
using SessionDescriptionPtr =
    Handle<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

}  // namespace skiffly::rtc::detail
