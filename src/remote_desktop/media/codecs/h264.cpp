#include "remote_desktop/media/codecs/h264.hpp"

#include <wels/codec_api.h>
#include <wels/codec_app_def.h>
#include <wels/codec_def.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace klv::remote_connect::media {

// The values this encoder relies on, as OpenH264 2.3 defines them.
static_assert(ENCODER_OPTION_DATAFORMAT == 0);
static_assert(ENCODER_OPTION_BITRATE == 5);
static_assert(ENCODER_OPTION_TRACE_LEVEL == 25);
static_assert(SPATIAL_LAYER_ALL == 4);
static_assert(videoFormatI420 == 23);
static_assert(WELS_LOG_QUIET == 0);
static_assert(CAMERA_VIDEO_REAL_TIME == 0);
static_assert(RC_BITRATE_MODE == 1);
static_assert(PRO_BASELINE == 66);
static_assert(LEVEL_UNKNOWN == 0);
static_assert(SM_SINGLE_SLICE == 0);
static_assert(SM_FIXEDSLCNUM_SLICE == 1);
static_assert(CONSTANT_ID == 0);
static_assert(LOW_COMPLEXITY == 0);
static_assert(MEDIUM_COMPLEXITY == 1);
static_assert(VF_UNDEF == 5);
static_assert(CP_BT709 == 1);
static_assert(TRC_BT709 == 1);
static_assert(CM_BT709 == 1);
static_assert(videoFrameTypeInvalid == 0);
static_assert(videoFrameTypeIDR == 1);
static_assert(videoFrameTypeSkip == 4);
static_assert(MAX_LAYER_NUM_OF_FRAME == 128);
static_assert(std::is_same_v<decltype(SSourcePicture::uiTimeStamp), long long>);

struct H264Encoder::FrameInfo {
    SFrameBSInfo info;
};

namespace {

std::int32_t bits_per_second(std::uint32_t kbps) {
    const std::uint64_t bps = static_cast<std::uint64_t>(kbps) * 1000;
    return static_cast<std::int32_t>(std::min<std::uint64_t>(bps, INT32_MAX));
}

inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint8_t>((1496 * r + 5032 * g + 508 * b + 135167) >> 13);
}
inline std::uint8_t chroma_u(int r, int g, int b) {
    return static_cast<std::uint8_t>((-824 * r - 2774 * g + 3598 * b + 1052671) >> 13);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
    return static_cast<std::uint8_t>((3598 * r - 3268 * g - 330 * b + 1052671) >> 13);
}

}  // namespace

Status RawEncoder::check(int code, std::string_view operation) {
    if (code == 0) return {};
    return fail(fmt::format("OpenH264 {} failed ({})", operation, code));
}

Status RawEncoder::set_option(int option, std::int32_t value, std::string_view name) {
    return check(handle->SetOption(static_cast<ENCODER_OPTION>(option), &value), name);
}

void RawEncoder::reset() {
    if (handle == nullptr) return;
    if (initialised) handle->Uninitialize();
    WelsDestroySVCEncoder(handle);
    handle = nullptr;
    initialised = false;
}

Status bgra_to_i420(const Frame& frame, std::span<std::uint8_t> y_plane,
                    std::span<std::uint8_t> u_plane, std::span<std::uint8_t> v_plane,
                    std::size_t y_stride) {
    const std::size_t w = frame.width;
    const std::size_t h = frame.height;
    const std::size_t cw = (w + 1) / 2;
    const std::size_t ch = (h + 1) / 2;
    const std::size_t c_stride = y_stride / 2;
    if (frame.stride < w * 4 || frame.pixels.size() < (h == 0 ? 0 : (h - 1) * frame.stride + w * 4))
        return fail(
            fmt::format("source of {} bytes is too small for {}x{}", frame.pixels.size(), w, h));
    if (y_stride < w || c_stride < cw || y_plane.size() < y_stride * h ||
        u_plane.size() < c_stride * ch || v_plane.size() < c_stride * ch)
        return fail(fmt::format("planes too small for {}x{}", w, h));
    const std::uint8_t* px = frame.pixels.data();
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* s = px + y * frame.stride;
        std::uint8_t* out = y_plane.data() + y * y_stride;
        for (std::size_t x = 0; x < w; ++x)
            out[x] = luma(s[x * 4 + 2], s[x * 4 + 1], s[x * 4]);
    }
    for (std::size_t cy = 0; cy < ch; ++cy) {
        const std::uint8_t* a = px + 2 * cy * frame.stride;
        const bool two_rows = 2 * cy + 1 < h;
        const std::uint8_t* b = two_rows ? a + frame.stride : a;
        std::uint8_t* uo = u_plane.data() + cy * c_stride;
        std::uint8_t* vo = v_plane.data() + cy * c_stride;
        const std::size_t full = w / 2;
        if (two_rows) {
            for (std::size_t cx = 0; cx < full; ++cx) {
                const std::uint8_t* p = a + cx * 8;
                const std::uint8_t* q = b + cx * 8;
                const int bb = (p[0] + p[4] + q[0] + q[4] + 2) >> 2;
                const int gg = (p[1] + p[5] + q[1] + q[5] + 2) >> 2;
                const int rr = (p[2] + p[6] + q[2] + q[6] + 2) >> 2;
                uo[cx] = chroma_u(rr, gg, bb);
                vo[cx] = chroma_v(rr, gg, bb);
            }
            if (w % 2 == 1) {  // the last column: the two pixels above each other
                const std::uint8_t* p = a + full * 8;
                const std::uint8_t* q = b + full * 8;
                const int bb = (p[0] + q[0]) >> 1;
                const int gg = (p[1] + q[1]) >> 1;
                const int rr = (p[2] + q[2]) >> 1;
                uo[full] = chroma_u(rr, gg, bb);
                vo[full] = chroma_v(rr, gg, bb);
            }
        } else {  // the last row: the two pixels side by side
            for (std::size_t cx = 0; cx < full; ++cx) {
                const std::uint8_t* p = a + cx * 8;
                const int bb = (p[0] + p[4] + 1) >> 1;
                const int gg = (p[1] + p[5] + 1) >> 1;
                const int rr = (p[2] + p[6] + 1) >> 1;
                uo[cx] = chroma_u(rr, gg, bb);
                vo[cx] = chroma_v(rr, gg, bb);
            }
            if (w % 2 == 1) {  // the corner: its one pixel
                const std::uint8_t* p = a + full * 8;
                uo[full] = chroma_u(p[2], p[1], p[0]);
                vo[full] = chroma_v(p[2], p[1], p[0]);
            }
        }
    }
    return {};
}

H264Encoder::H264Encoder(std::uint32_t frame_rate, std::uint32_t bitrate_kbps, Quality quality)
    : created_(std::chrono::steady_clock::now()),
      frame_info_(std::make_unique<FrameInfo>()),
      frame_rate_(frame_rate),
      bitrate_kbps_(bitrate_kbps),
      quality_(quality) {
    std::memset(&frame_info_->info, 0, sizeof frame_info_->info);
}

H264Encoder::~H264Encoder() = default;

Status H264Encoder::open(std::uint32_t w, std::uint32_t h) {
    if (std::max(w, h) > kH264LongestSide || std::min(w, h) > kH264ShortestSide)
        return fail(fmt::format("{}x{} exceeds the H.264 encoder's 3840x2160 limit", w, h));
    raw_.reset();
    ISVCEncoder* handle = nullptr;
    const int created = WelsCreateSVCEncoder(&handle);
    if (created != 0 || handle == nullptr) {
        if (handle != nullptr) WelsDestroySVCEncoder(handle);
        return fail(fmt::format("OpenH264 encoder creation failed ({})", created));
    }
    RawEncoder fresh;
    fresh.handle = handle;

    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    if (auto s = RawEncoder::check(handle->GetDefaultParams(&p), "GetDefaultParams"); !s) return s;
    const std::int32_t bps = bits_per_second(bitrate_kbps_);
    const bool small = static_cast<std::uint64_t>(w) * h < 307'200;
    const int threads = small ? 1 : static_cast<int>(std::clamp(available_processors(), 1U, 4U));
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(w);
    p.iPicHeight = static_cast<int>(h);
    p.iTargetBitrate = bps;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(frame_rate_);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(w);
    layer.iVideoHeight = static_cast<int>(h);
    layer.fFrameRate = static_cast<float>(frame_rate_);
    layer.iSpatialBitrate = bps;
    layer.iMaxSpatialBitrate = 0;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.uiLevelIdc = LEVEL_UNKNOWN;
    if (threads >= 2) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    } else {
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        layer.sSliceArgument.uiSliceNum = 1;
    }
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;
    switch (quality_) {
        case Quality::speed:
            p.iComplexityMode = LOW_COMPLEXITY;
            p.iMaxQp = 46;
            p.iMinQp = 20;
            break;
        case Quality::balanced:
            p.iComplexityMode = LOW_COMPLEXITY;
            p.iMaxQp = 44;
            p.iMinQp = 16;
            break;
        case Quality::quality:
            p.iComplexityMode = MEDIUM_COMPLEXITY;
            p.iMaxQp = 40;
            p.iMinQp = 12;
            break;
    }
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableSSEI = false;
    p.bSimulcastAVC = false;
    p.iEntropyCodingModeFlag = 0;
    p.bEnableFrameSkip = false;
    p.iMaxBitrate = 0;
    p.bEnableLongTermReference = false;
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    // Balancing by the threads' measured times makes the stream depend on the machine's load.
    p.bUseLoadBalancing = !paced_;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableFrameCroppingFlag = true;
    p.bEnableSceneChangeDetect = true;

    if (auto s = fresh.set_option(ENCODER_OPTION_TRACE_LEVEL, WELS_LOG_QUIET, "trace level"); !s)
        return s;
    if (auto s = RawEncoder::check(handle->InitializeExt(&p), "InitializeExt"); !s) return s;
    fresh.initialised = true;
    // On failure `fresh` uninitialises and destroys the new handle.
    if (auto s = fresh.set_option(ENCODER_OPTION_DATAFORMAT, videoFormatI420, "data format"); !s)
        return s;
    raw_.handle = fresh.handle;
    raw_.initialised = true;
    fresh.handle = nullptr;
    fresh.initialised = false;
    open_width_ = w;
    open_height_ = h;
    return {};
}

Result<std::optional<EncodedFrame>> H264Encoder::encode(const Frame& frame, bool force_keyframe) {
    const std::uint32_t w = frame.width;
    const std::uint32_t h = frame.height;
    if (w == 0 || h == 0) return fail("empty frame");
    const std::uint32_t ew = w + (w & 1);
    const std::uint32_t eh = h + (h & 1);
    bool keyframe = force_keyframe;
    if (!raw_.initialised || open_width_ != ew || open_height_ != eh) {
        if (auto s = open(ew, eh); !s) return std::unexpected(s.error());
        keyframe = true;
    }
    plane_width_ = ew;
    plane_height_ = eh;
    y_.resize(static_cast<std::size_t>(ew) * eh);
    u_.resize(static_cast<std::size_t>(ew / 2) * (eh / 2));
    v_.resize(static_cast<std::size_t>(ew / 2) * (eh / 2));
    if (frame.stride > UINT32_MAX) return fail("frame stride overflows u32");
    if (auto s = bgra_to_i420(frame, y_, u_, v_, ew); !s)
        return fail("BGRA to I420 conversion failed: " + s.error().message());
    if (w % 2 == 1)
        for (std::uint32_t row = 0; row < h; ++row)
            y_[static_cast<std::size_t>(row) * ew + w] =
                y_[static_cast<std::size_t>(row) * ew + w - 1];
    if (h % 2 == 1)
        std::memcpy(y_.data() + static_cast<std::size_t>(eh - 1) * ew,
                    y_.data() + static_cast<std::size_t>(eh - 2) * ew, ew);
    if (!raw_.initialised) return fail("H.264 encoder is not open");
    ISVCEncoder* enc = raw_.handle;
    if (keyframe) {
        if (auto s = RawEncoder::check(enc->ForceIntraFrame(true, -1), "ForceIntraFrame"); !s)
            return std::unexpected(s.error());
    }
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(ew);
    pic.iStride[1] = static_cast<int>(ew / 2);
    pic.iStride[2] = static_cast<int>(ew / 2);
    pic.iStride[3] = 0;
    pic.pData[0] = y_.data();
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    pic.pData[3] = nullptr;
    pic.iPicWidth = static_cast<int>(ew);
    pic.iPicHeight = static_cast<int>(eh);
    const auto elapsed = std::chrono::steady_clock::now() - created_;
    pic.uiTimeStamp = paced_
                          ? paced_->count() * paced_frames_++
                          : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    SFrameBSInfo& info = frame_info_->info;
    if (auto s = RawEncoder::check(enc->EncodeFrame(&pic, &info), "EncodeFrame"); !s)
        return std::unexpected(s.error());
    if (info.eFrameType == videoFrameTypeInvalid || info.eFrameType == videoFrameTypeSkip)
        return std::optional<EncodedFrame>{};
    EncodedFrame out;
    out.bytes.reserve(static_cast<std::size_t>(std::max(0, info.iFrameSizeInBytes)));
    const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
    for (int i = 0; i < layers; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        if (layer.iNalCount <= 0 || layer.pNalLengthInByte == nullptr || layer.pBsBuf == nullptr)
            continue;
        std::size_t length = 0;
        for (int n = 0; n < layer.iNalCount; ++n)
            if (layer.pNalLengthInByte[n] > 0)
                length += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + length);
    }
    if (out.bytes.empty()) return std::optional<EncodedFrame>{};
    out.keyframe = info.eFrameType == videoFrameTypeIDR;
    return std::optional<EncodedFrame>(std::move(out));
}

void H264Encoder::set_bitrate(std::uint32_t kbps) {
    kbps = std::max(kbps, kH264LeastKbps);
    if (kbps == bitrate_kbps_) return;
    bitrate_kbps_ = kbps;
    if (!raw_.initialised) return;
    SBitrateInfo info;
    std::memset(&info, 0, sizeof info);
    info.iLayer = SPATIAL_LAYER_ALL;
    info.iBitrate = bits_per_second(kbps);
    ++bitrate_calls_;
    // A refused change keeps the old rate; the loop's next change tries again.
    (void)RawEncoder::check(raw_.handle->SetOption(ENCODER_OPTION_BITRATE, &info), "bitrate");
}

}  // namespace klv::remote_connect::media
