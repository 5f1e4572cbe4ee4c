#include "mellic/MPEGTSPacker.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace quorvex {

// Everything FFmpeg allocated for one conversion, freed in one place.
struct MPEGTSPacker::Conversion {
  AVFormatContext* input = nullptr;
  AVIOContext* inputIO = nullptr;
  AVFormatContext* output = nullptr;
  AVBSFContext* filter = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> probeCopy;

  ~Conversion() {
    avformat_close_input(&input);
    if (inputIO) {
      av_freep(&inputIO->buffer);
      avio_context_free(&inputIO);
    }
    if (output) {
      if (output->pb) avio_closep(&output->pb);
      avformat_free_context(output);
    }
    av_bsf_free(&filter);
    av_packet_free(&packet);
  }
};

namespace {

// The output stream copies its input stream's parameters, as a stream copy
// does; the codec tag only where the muxer can take it.
bool CopyStream(AVFormatContext* output, const AVStream* in, const AVCodecParameters* parameters, int id) {
  AVStream* out = avformat_new_stream(output, nullptr);
  if (!out || avcodec_parameters_copy(out->codecpar, parameters) < 0) return false;
  out->id = id;
  const uint32_t tag = in->codecpar->codec_tag;
  const AVCodecTag* const* table = output->oformat->codec_tag;
  out->codecpar->codec_tag = 0;
  if (!table || av_codec_get_id(table, tag) == parameters->codec_id ||
      !av_codec_get_tag(table, parameters->codec_id)) {
    out->codecpar->codec_tag = tag;
  }
  out->time_base = in->time_base;
  if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
    out->sample_aspect_ratio =
        in->sample_aspect_ratio.num ? in->sample_aspect_ratio : in->codecpar->sample_aspect_ratio;
    out->codecpar->sample_aspect_ratio = out->sample_aspect_ratio;
    out->disposition = in->disposition;
  } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
    if ((parameters->block_align == 1 && parameters->codec_id == AV_CODEC_ID_MP3) ||
        parameters->codec_id == AV_CODEC_ID_AC3) {
      out->codecpar->block_align = 0;
    }
  }
  return true;
}

// A time stamp in whole seconds, rounded down, in the stream's own time base.
int64_t WholeSeconds(int64_t timestamp, AVRational timeBase) {
  return av_rescale_q_rnd(timestamp, timeBase, AVRational{1, 1},
                          static_cast<AVRounding>(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
}

double Seconds(int64_t timestamp, AVRational timeBase) {
  return static_cast<double>(timestamp) * timeBase.num / timeBase.den;
}

// One input stream's time line as written: a stamp that lands more than a
// segment away from the output clock is a jump (a splice, or a clock that
// starts far away), and the stream's offset is moved so that it runs on
// from where it was. Stamps in the stream's own time base.
struct Timeline {
  bool seen = false;
  int64_t lastOrder = 0;  // decoding stamp of the last packet, offset applied
  int64_t offset = 0;

  // Adjusts the offset for a packet (stamp: presentation, else decoding;
  // order: decoding, else presentation) against the clock now (seconds);
  // answers the packet's presentation time in seconds, offset applied.
  double Place(int64_t stamp, int64_t order, int64_t duration, AVRational timeBase, double now, double maxGap) {
    const double placed = Seconds(stamp + offset, timeBase);
    if (std::fabs(placed - now) > maxGap) {
      if (seen) {
        offset = lastOrder + std::max<int64_t>(duration, 1) - order;
      } else {
        offset = static_cast<int64_t>(std::llround(now * timeBase.den / timeBase.num)) - stamp;
      }
    }
    seen = true;
    lastOrder = order + offset;
    return Seconds(stamp + offset, timeBase);
  }
};

}  // namespace

MPEGTSPacker::MPEGTSPacker(const SmartPointer<HttpLiveStreamResource>& resource)
    : Thread(""), m_resource(resource) {
  if (m_resource) m_resource->SetSegmentDuration(kSegmentDuration);
}

MPEGTSPacker::~MPEGTSPacker() = default;

void MPEGTSPacker::AddInputData(const uint8_t* data, size_t size) {
  ScopeLocker locker(m_inputLock);
  m_inputQueue.emplace_back(data, data + size);
  m_queuedBytes += size;
  m_dataEvent.Set();
}

void MPEGTSPacker::EndInputData() {
  ScopeLocker locker(m_inputLock);
  m_inputEnded = true;
  m_dataEvent.Set();
}

bool MPEGTSPacker::IsInputEnded() const {
  ScopeLocker locker(m_inputLock);
  return m_inputEnded;
}

size_t MPEGTSPacker::GetQueuedBytes() const {
  ScopeLocker locker(m_inputLock);
  return m_queuedBytes;
}

void MPEGTSPacker::OnStopped() {
  // Under the input lock, like the data signals: the waits below check the
  // stop and re-arm the event under it, so a stop cannot fall between the two.
  ScopeLocker locker(m_inputLock);
  m_stopRequested.store(true, std::memory_order_release);
  m_dataEvent.Set();
}

int MPEGTSPacker::AVIOReadWrapper(void* opaque, uint8_t* buffer, int size) {
  return static_cast<MPEGTSPacker*>(opaque)->AVIORead(buffer, size);
}

int MPEGTSPacker::AVIORead(uint8_t* buffer, int size) {
  for (;;) {
    m_dataEvent.Wait();
    ScopeLocker locker(m_inputLock);
    if (StopRequested()) return AVERROR_EXIT;
    if (m_queuedBytes > 0) break;
    if (m_inputEnded) return AVERROR_EOF;
    m_dataEvent.Reset();
  }
  ScopeLocker locker(m_inputLock);
  size_t wanted = std::min(static_cast<size_t>(std::max(size, 0)), m_queuedBytes);
  size_t copied = 0;
  while (copied < wanted) {
    std::vector<uint8_t>& front = m_inputQueue.front();
    const size_t n = std::min(wanted - copied, front.size() - m_frontOffset);
    std::memcpy(buffer + copied, front.data() + m_frontOffset, n);
    copied += n;
    m_frontOffset += n;
    if (m_frontOffset == front.size()) {
      m_inputQueue.pop_front();
      m_frontOffset = 0;
    }
  }
  m_queuedBytes -= copied;
  return static_cast<int>(copied);
}

uint32_t MPEGTSPacker::Main() {
  bool converted = false;
  {
    // Closed before an abandoned resource's files go.
    Conversion conversion;
    converted = Convert(conversion);
  }
  m_currentSegment = nullptr;
  if (!converted) {
    m_failed.store(true, std::memory_order_release);
    if (m_resource) m_resource->Abandon();
  }
  return 0;
}

bool MPEGTSPacker::Convert(Conversion& c) {
  if (!m_resource) return false;
  c.input = avformat_alloc_context();
  if (!c.input) return false;

  // Buffer the head of the file for probing.
  for (;;) {
    m_dataEvent.Wait();
    ScopeLocker locker(m_inputLock);
    if (StopRequested()) return false;
    if (m_queuedBytes >= kProbeBytes || m_inputEnded) break;
    m_dataEvent.Reset();
  }
  {
    ScopeLocker locker(m_inputLock);
    if (m_inputQueue.size() > 1) {
      std::vector<uint8_t> joined;
      joined.reserve(m_queuedBytes);
      for (size_t i = 0; i < m_inputQueue.size(); ++i) {
        const std::vector<uint8_t>& block = m_inputQueue[i];
        joined.insert(joined.end(), block.begin() + (i == 0 ? m_frontOffset : 0), block.end());
      }
      m_inputQueue.clear();
      m_inputQueue.push_back(std::move(joined));
      m_frontOffset = 0;
    }
    if (!m_inputQueue.empty()) {
      const std::vector<uint8_t>& block = m_inputQueue.front();
      c.probeCopy.assign(block.begin() + m_frontOffset, block.end());
    }
  }
  const size_t probeSize = c.probeCopy.size();
  // The probe reads zeroed padding past the data.
  std::vector<uint8_t> probeBuffer(c.probeCopy);
  probeBuffer.resize(probeSize + AVPROBE_PADDING_SIZE, 0);
  AVProbeData probe = {};
  probe.filename = "";
  probe.buf = probeBuffer.data();
  probe.buf_size = static_cast<int>(probeSize);
  int score = 0;
  const AVInputFormat* format = probeSize > 0 ? av_probe_input_format2(&probe, 1, &score) : nullptr;
  probeBuffer = {};
  if (!format) return false;

  uint8_t* ioBuffer = static_cast<uint8_t*>(av_mallocz(kIOBufferSize));
  if (!ioBuffer) return false;
  c.inputIO = avio_alloc_context(ioBuffer, kIOBufferSize, 0, this, &MPEGTSPacker::AVIOReadWrapper, nullptr, nullptr);
  if (!c.inputIO) {
    av_free(ioBuffer);
    return false;
  }
  c.input->pb = c.inputIO;
  c.input->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&c.input, "input", format, nullptr) < 0) return false;
  if (avformat_find_stream_info(c.input, nullptr) < 0) return false;

  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  for (unsigned i = 0; i < c.input->nb_streams; ++i) {
    AVStream* stream = c.input->streams[i];
    if (!video && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = stream;
    if (!audio && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = stream;
  }

  // The head of the file up to a key frame lets a later conversion demux
  // from any key frame's byte range. Only a stream of self-contained tags
  // (FLV) can be restarted that way; for other containers the head is
  // withdrawn, so that a seek fetches the whole file and drops what comes
  // before the seek point. The FLV demuxer keeps no index on a stream that
  // cannot seek: its key frames are learnt from the packets themselves.
  VideoSeekTable* seekTable = m_resource->GetSeekTable().get();
  const int indexed = video ? avformat_index_get_entries_count(video) : 0;
  const bool restartable = std::strcmp(format->name, "flv") == 0;
  if (!restartable) {
    seekTable->SetProbeData(nullptr, 0);
    c.probeCopy = {};
  }
  if (!video) {
    av_dump_format(c.input, 0, "input", 0);
    return false;
  }
  for (int i = 0; i < indexed; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(video, i);
    if (entry && (entry->flags & AVINDEX_KEYFRAME)) {
      seekTable->InsertKeyFrames(WholeSeconds(entry->timestamp, video->time_base), entry->pos);
    }
  }
  av_dump_format(c.input, 0, "input", 0);
  if (!audio || video->codecpar->codec_id != AV_CODEC_ID_H264 || audio->codecpar->codec_id != AV_CODEC_ID_AAC) {
    return false;
  }

  if (avformat_alloc_output_context2(&c.output, nullptr, "mpegts", nullptr) < 0 || !c.output) return false;
  av_opt_set_int(c.output, "preload", 500000, AV_OPT_SEARCH_CHILDREN);
  c.output->max_delay = 700000;

  // Length-prefixed H.264 (and its extradata) becomes the start-code form
  // MPEG-TS carries.
  const AVBitStreamFilter* annexB = av_bsf_get_by_name("h264_mp4toannexb");
  if (!annexB || av_bsf_alloc(annexB, &c.filter) < 0 ||
      avcodec_parameters_copy(c.filter->par_in, video->codecpar) < 0) {
    return false;
  }
  c.filter->time_base_in = video->time_base;
  if (av_bsf_init(c.filter) < 0) return false;
  if (!CopyStream(c.output, video, c.filter->par_out, 0) || !CopyStream(c.output, audio, audio->codecpar, 1)) {
    return false;
  }
  AVStream* outVideo = c.output->streams[0];
  AVStream* outAudio = c.output->streams[1];

  m_currentSegment = m_resource->CreateNewSegment();
  if (!m_currentSegment) return false;
  if (avio_open(&c.output->pb, m_currentSegment->GetPath().c_str(), AVIO_FLAG_WRITE) < 0) return false;
  if (avformat_write_header(c.output, nullptr) < 0) return false;

  const int64_t seekStart = m_seekStart.load(std::memory_order_relaxed);
  // Packet positions are file positions only when the input is the file
  // from its first byte.
  bool learnKeyFrames = restartable && indexed == 0 && seekStart == 0;
  if (learnKeyFrames) seekTable->SetProbeData(nullptr, 0);
  const int64_t startSeconds = seekStart / 1000;
  // The seek start in each input stream's own time base.
  const int64_t videoShift = seekStart >= 1000 ? av_rescale_q(startSeconds, AVRational{1, 1}, video->time_base) : 0;
  const int64_t audioShift = seekStart >= 1000 ? av_rescale_q(startSeconds, AVRational{1, 1}, audio->time_base) : 0;
  const float segmentDuration = kSegmentDuration;
  const float start = static_cast<float>(startSeconds);
  float segmentEnd = 0;
  bool started = false;
  // The output clock: the latest presentation time written, in seconds.
  double now = 0;
  Timeline videoLine;
  Timeline audioLine;

  c.packet = av_packet_alloc();
  if (!c.packet) return false;
  AVPacket* packet = c.packet;
  for (;;) {
    const int read = av_read_frame(c.input, packet);
    if (read == AVERROR(EAGAIN)) continue;
    if (read < 0 || StopRequested()) break;
    const bool isVideo = packet->stream_index == video->index;
    const bool isAudio = packet->stream_index == audio->index;
    if (!isVideo && !isAudio) {
      av_packet_unref(packet);
      continue;
    }
    AVStream* in = isVideo ? video : audio;
    AVStream* out = isVideo ? outVideo : outAudio;
    Timeline& line = isVideo ? videoLine : audioLine;
    const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const bool timed = stamp != AV_NOPTS_VALUE;
    if (learnKeyFrames && isVideo && timed && (packet->flags & AV_PKT_FLAG_KEY) && packet->pos > 0) {
      if (!c.probeCopy.empty()) {
        if (static_cast<uint64_t>(packet->pos) <= c.probeCopy.size()) {
          seekTable->SetProbeData(c.probeCopy.data(), static_cast<unsigned long>(packet->pos));
        } else {
          learnKeyFrames = false;
        }
        c.probeCopy = {};
      }
      if (learnKeyFrames) seekTable->InsertKeyFrames(WholeSeconds(stamp, video->time_base), packet->pos);
    }
    float t = timed ? static_cast<float>(Seconds(stamp, in->time_base)) : 0.0f;
    if (!started) {
      if (!isVideo || !timed || t < start || !(packet->flags & AV_PKT_FLAG_KEY)) {
        av_packet_unref(packet);
        continue;
      }
      started = true;
      segmentEnd = start + segmentDuration;
      // A first key frame beyond the first segment's end (a long gap after
      // the seek point, or a clock far from zero) begins the segment clock.
      if (t > segmentEnd) segmentEnd = t + segmentDuration;
      now = t;
    }
    if (timed) {
      const int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : stamp;
      t = static_cast<float>(line.Place(stamp, order, packet->duration, in->time_base, now, segmentDuration));
      now = std::max(now, static_cast<double>(t));
    }
    if (timed && t < start) {
      // Audio interleaved ahead of the first key frame would go negative.
      av_packet_unref(packet);
      continue;
    }
    if (timed && t > segmentEnd) {
      avio_flush(c.output->pb);
      avio_closep(&c.output->pb);
      m_currentSegment->SetDataComplete();
      m_currentSegment = m_resource->CreateNewSegment();
      if (!m_currentSegment) return false;
      if (avio_open(&c.output->pb, m_currentSegment->GetPath().c_str(), AVIO_FLAG_WRITE) < 0) return false;
      segmentEnd += segmentDuration;
    }
    const int64_t shift = (isVideo ? videoShift : audioShift) - line.offset;
    if (isVideo) {
      if (av_bsf_send_packet(c.filter, packet) < 0) {
        av_packet_unref(packet);
        continue;
      }
    }
    for (;;) {
      if (isVideo && av_bsf_receive_packet(c.filter, packet) < 0) break;
      if (packet->pts != AV_NOPTS_VALUE) packet->pts = av_rescale_q(packet->pts - shift, in->time_base, out->time_base);
      if (packet->dts != AV_NOPTS_VALUE) packet->dts = av_rescale_q(packet->dts - shift, in->time_base, out->time_base);
      packet->duration = av_rescale_q(packet->duration, in->time_base, out->time_base);
      packet->stream_index = out->index;
      packet->pos = -1;
      if (av_interleaved_write_frame(c.output, packet) < 0) return false;
      if (!isVideo) break;
    }
  }
  if (StopRequested()) return false;
  if (av_write_trailer(c.output) < 0) return false;
  avio_closep(&c.output->pb);
  // Nothing at or after the seek start: no segment to list.
  if (started) m_currentSegment->SetDataComplete();
  m_currentSegment = nullptr;
  m_resource->SetResourceComplete();
  return true;
}

}  // namespace quorvex
