// The socket between the window's process and the capture process: frames
// arrive whole and in order, descriptors with them, and a peer that breaks
// the framing is refused, never trusted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "capture/capture_channel.h"
#include "capture/capture_request.h"
#include "capture/failure.h"

namespace downweb {
namespace {

struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    a = UniqueFd(ends[0]);
    b = UniqueFd(ends[1]);
  }
};

// Raw bytes as a peer that doesn't follow the framing would send them.
void sendRaw(int fd, std::uint32_t kind, std::uint32_t length, std::string_view payload) {
  char header[8];
  std::memcpy(header, &kind, 4);
  std::memcpy(header + 4, &length, 4);
  ASSERT_EQ(::write(fd, header, 8), 8);
  if (!payload.empty()) {
    ASSERT_EQ(::write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  }
}

TEST(CaptureChannel, FramesArriveWholeAndInOrderWithTheirDescriptors) {
  SocketPair pair;
  FrameWriter writer(pair.a.get());
  // Many short frames and one longer than the socket's buffer, written while
  // the other end reads.
  const std::string longLine(3 << 20, 'x');
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(writer.send(FrameKind::addMsg, "line " + std::to_string(i) + "\n"));
    ASSERT_TRUE(writer.send(FrameKind::showMsg, longLine));
    ASSERT_TRUE(writer.send(FrameKind::pressEnded, ""));
    const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.send(FrameKind::linkList, "", {file.get(), STDERR_FILENO}));
  });
  FrameReader reader(pair.b.get());
  Frame frame;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame.kind, FrameKind::addMsg);
    EXPECT_EQ(frame.payload, "line " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(reader.next(frame));
  EXPECT_EQ(frame.kind, FrameKind::showMsg);
  EXPECT_EQ(frame.payload, longLine);
  ASSERT_TRUE(reader.next(frame));
  EXPECT_EQ(frame.kind, FrameKind::pressEnded);
  EXPECT_TRUE(frame.payload.empty());
  ASSERT_TRUE(reader.next(frame));
  EXPECT_EQ(frame.kind, FrameKind::linkList);
  sender.join();
  const UniqueFd first = reader.takePassed();
  const UniqueFd second = reader.takePassed();
  ASSERT_TRUE(first && second);
  struct stat devNull {
  }, passed{};
  ASSERT_EQ(::stat("/dev/null", &devNull), 0);
  ASSERT_EQ(::fstat(first.get(), &passed), 0);
  EXPECT_EQ(passed.st_rdev, devNull.st_rdev);
  EXPECT_FALSE(reader.takePassed());
  pair.a.reset();
  EXPECT_FALSE(reader.next(frame));  // the end of the stream
}

TEST(CaptureChannel, APeerThatBreaksTheFramingIsRefused) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::string payload;
    const char* why;
  };
  // Too large is refused from the header alone, before any room is made.
  const Case cases[] = {
      {"a length past 1 GiB", (1u << 30) + 1, "", "too large"},
      {"the largest length", 0xFFFFFFFFu, "", "too large"},
      {"a payload cut short", 10, "short", "cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    sendRaw(pair.a.get(), static_cast<std::uint32_t>(FrameKind::addMsg), c.length, c.payload);
    pair.a.reset();
    FrameReader reader(pair.b.get());
    Frame frame;
    try {
      reader.next(frame);
      ADD_FAILURE() << "taken";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.why), std::string::npos) << failure.what();
    }
  }
  // A header cut short.
  SocketPair pair;
  ASSERT_EQ(::write(pair.a.get(), "\x02\0\0", 3), 3);
  pair.a.reset();
  FrameReader reader(pair.b.get());
  Frame frame;
  EXPECT_THROW(reader.next(frame), Failure);
}

TEST(CaptureChannel, AWriterRefusesWhatAReaderWouldAndAGoneReader) {
  SocketPair pair;
  FrameWriter writer(pair.a.get());
  EXPECT_FALSE(writer.send(FrameKind::addMsg, "x", {0, 1, 2}));  // more descriptors than a frame carries
  pair.b.reset();
  EXPECT_FALSE(writer.send(FrameKind::addMsg, "to no one"));
}

TEST(PressRequest, GoesThroughWholeAndOnlyWhole) {
  PressRequest request;
  request.name = std::string("http://example.org/\0\xff\n", 22);
  request.afterEarlierCapture = true;
  request.fetchOptions.extraCaFile = "/tmp/ca.pem";
  request.fetchOptions.connectTimeoutSeconds = 7;
  request.fetchOptions.stallSeconds = 8;
  request.fetchOptions.pageTimeoutSeconds = 9;
  request.fetchOptions.maxPageBytes = 12345;
  const std::string bytes = encodePressRequest(request);
  const std::optional<PressRequest> back = decodePressRequest(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, request.name);
  EXPECT_TRUE(back->afterEarlierCapture);
  EXPECT_EQ(back->fetchOptions.extraCaFile, "/tmp/ca.pem");
  EXPECT_EQ(back->fetchOptions.connectTimeoutSeconds, 7);
  EXPECT_EQ(back->fetchOptions.stallSeconds, 8);
  EXPECT_EQ(back->fetchOptions.pageTimeoutSeconds, 9);
  EXPECT_EQ(back->fetchOptions.maxPageBytes, 12345u);
  // Every shorter prefix, a byte more, and a flag that is neither 0 nor 1.
  for (std::size_t length = 0; length < bytes.size(); ++length)
    EXPECT_FALSE(decodePressRequest(std::string_view(bytes).substr(0, length)).has_value()) << length;
  EXPECT_FALSE(decodePressRequest(bytes + "x").has_value());
  std::string badFlag = bytes;
  badFlag[0] = 2;
  EXPECT_FALSE(decodePressRequest(badFlag).has_value());
}

}  // namespace
}  // namespace downweb
