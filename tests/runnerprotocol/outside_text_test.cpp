#include "runnerprotocol/outside_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace {

using runnerprotocol::Keep;
using runnerprotocol::kOutsideTextMargin;
using runnerprotocol::outsideText;
using runnerprotocol::OutsideText;
using runnerprotocol::Sink;

struct SignedURL {
  const char* name;
  std::string url;
  std::string signature;
};

const std::vector<SignedURL>& signedURLs() {
  static const std::vector<SignedURL> urls = {
      {"storage SAS",
       "https://acct.blob.core.windows.net/wheels/pkg-1.0.whl?sv=2022-11-02&se=2030-01-01&sr=b&sp=r&sig=",
       "Zx8Qm2Lr7Vt4Np1Ks6Hd3Jf9Wc5Yb0Ge8Ua2Io7Ep4A%3D"},
      {"CDN",
       "https://d111111abcdef8.cloudfront.net/dist/pkg.tgz?Expires=1893456000&Key-Pair-Id=K2JCJMDEHXQW5F&Signature=",
       "Rk3Tq8Wm1Zp6Lx4Nv9Bc2Hs7Jd5Gf0Ya3Ue8Io6Kq1Mw4Pz7Xc"},
      {"S3",
       "https://bucket.s3.amazonaws.com/a/"
       "b.tar.gz?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=20300101T000000Z&X-Amz-Signature=",
       "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"GCS",
       "https://storage.googleapis.com/bkt/"
       "obj.whl?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Expires=900&X-Goog-Signature=",
       "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8"},
  };
  return urls;
}

// Words with blanks between them, n bytes.
std::string filler(size_t n) {
  static const std::string words = "npm info lifecycle step done ";
  std::string out;
  while (out.size() < n) out += words;
  out.resize(n);
  return out;
}

// A piece of the signature of 8 bytes or more left in out.
std::string leakedPiece(const std::string& out, const std::string& signature) {
  for (size_t i = 0; i + 8 <= signature.size(); ++i) {
    if (out.find(signature.substr(i, 8)) != std::string::npos) return signature.substr(i, 8);
  }
  return "";
}

// A text of `total` bytes with the signed URL `at` bytes from its start
// (fromEnd false) or ending `at` bytes before its end.
std::string textWith(const std::string& url, size_t total, size_t at, bool fromEnd) {
  const size_t before = fromEnd ? total - at - url.size() : at;
  return filler(before - 1) + " " + url + " " + filler(total - before - url.size() - 1);
}

// Every cut the funnel makes (its bound, the edge of its window, each end of
// a head and tail) at every byte of every signed URL: no piece of a
// signature is left, and the result keeps its bound.
TEST(OutsideText, NoCutLeavesAPieceOfASignature) {
  struct Shape {
    Keep keep;
    bool fromEnd;
  };
  const Shape shapes[] = {
      {Keep::Head, false}, {Keep::Tail, true}, {Keep::HeadAndTail, false}, {Keep::HeadAndTail, true}};
  for (const size_t bound : {size_t{512}, size_t{4096}, size_t{8192}}) {
    for (const Shape& shape : shapes) {
      const size_t edge =
          shape.keep == Keep::HeadAndTail ? (bound - runnerprotocol::kMiddleCutMarker.size()) / 2 : bound;
      for (const SignedURL& s : signedURLs()) {
        const std::string url = s.url + s.signature;
        struct Cut {
          size_t edge, total;
        };
        // A text within one window, and one longer than the windows.
        const Cut cuts[] = {{edge, bound + 2 * url.size()},
                            {edge, 3 * (bound + kOutsideTextMargin)},
                            {edge + kOutsideTextMargin, 3 * (bound + kOutsideTextMargin)}};
        for (const Cut& cut : cuts) {
          for (size_t at = cut.edge - url.size() - 2; at <= cut.edge + 2; ++at) {
            const std::string text = textWith(url, cut.total, at, shape.fromEnd);
            const std::string out = outsideText(text, {.bound = bound, .sink = Sink::Log, .keep = shape.keep});
            ASSERT_EQ(leakedPiece(out, s.signature), "")
                << s.name << " bound=" << bound << " keep=" << static_cast<int>(shape.keep) << " at=" << at
                << " total=" << cut.total;
            ASSERT_LE(out.size(), bound);
          }
        }
      }
    }
  }
}

// A window begins inside a run without blanks: the run goes whole, with
// whatever URL it was the rest of.
TEST(OutsideText, DropsTheRunTheWindowCuts) {
  const std::string run = "https://h.test/" + std::string(20000, 'p') + "/Zx8Qm2Lr7Vt4";
  EXPECT_EQ(outsideText(run + " exit status 1: ENOSPC", {.bound = 64, .sink = Sink::Log, .keep = Keep::Tail}),
            "...(truncated)  exit status 1: ENOSPC");
  EXPECT_EQ(outsideText("ERR: " + run, {.bound = 64, .sink = Sink::Log, .keep = Keep::Head}), "ERR: ");
  EXPECT_EQ(outsideText(run, {.bound = 64, .sink = Sink::Log, .keep = Keep::Tail}), "...(truncated) [redacted]");
  // A text within the window is redacted whole, never dropped.
  EXPECT_EQ(outsideText("see https://h.test/x", {.bound = 64, .sink = Sink::Log}), "see https://h.test/x");
}

// A value whose name fell just outside a tail's window, with blanks and
// redactions that shrink the window behind it: the cut never reaches back
// to what lost its name, at any place of the window's edge in the name.
TEST(OutsideText, ATailNeverKeepsAValueWhoseNameItCutOff) {
  std::string steps;
  for (int i = 0; i < 200; ++i) steps += "step " + std::to_string(i) + std::string(60, ' ') + "\n";
  for (const std::string name : {"+ deploy-tool --password ", "password: ", "Authorization: Bearer ", "token = "}) {
    // The window (bound and margin, 8,192 bytes from the end) begins `into`
    // bytes before the value: inside its name, or right after it.
    for (size_t into = 0; into <= name.size(); ++into) {
      const std::string end = "\nERROR: install failed\n";
      const std::string body =
          "Hunter2Secret --verbose\n" + steps.substr(0, 8192 - into - 24 - end.size()) + end;
      std::string text;
      for (int i = 0; i < 300; ++i) text += "log line\n";
      text += name + body;
      for (const Keep keep : {Keep::Tail, Keep::HeadAndTail}) {
        const size_t bound = keep == Keep::Tail ? 4096 : 8192;
        const std::string out = outsideText(text, {.bound = bound, .sink = Sink::Log, .keep = keep, .oneLine = true});
        EXPECT_EQ(out.find("Hunter2Secret"), std::string::npos) << name << " " << into << ": " << out.substr(0, 80);
        EXPECT_NE(out.find("ERROR: install failed"), std::string::npos) << name << " " << into;
      }
    }
  }
}

// A long private key whose header a cut took: its body lines before the
// end line are a key all the same.
TEST(OutsideText, APrivateKeyCutFromItsHeaderKeepsNoLine) {
  std::string body;
  for (int i = 0; i < 300; ++i) {
    std::string line;
    for (int j = 0; j < 64; ++j) line += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + j * 13) % 64];
    body += line + "\n";
  }
  const std::string text = "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----\ndone\n";
  for (const Keep keep : {Keep::Tail, Keep::HeadAndTail}) {
    for (const size_t bound : {512, 4096}) {
      const std::string out = outsideText(text, {.bound = bound, .sink = Sink::Outside, .keep = keep});
      for (size_t at = 0; at + 16 <= body.size(); at += 65) {
        EXPECT_EQ(out.find(body.substr(at, 16)), std::string::npos) << bound << ": " << out;
      }
      EXPECT_NE(out.find("done"), std::string::npos) << out;
    }
  }
}

TEST(OutsideText, KeepsEachEndWithinItsBound) {
  const std::string text = "first line\n" + filler(30000) + "\nlast line: E404";
  EXPECT_EQ(outsideText(text, {.bound = 10, .sink = Sink::Outside, .keep = Keep::Head}), "first line");
  EXPECT_EQ(outsideText(text, {.bound = 30, .sink = Sink::Outside, .keep = Keep::Tail, .oneLine = true}),
            "...(truncated) last line: E404");
  const std::string both =
      outsideText(text, {.bound = 48, .sink = Sink::Outside, .keep = Keep::HeadAndTail, .oneLine = true});
  EXPECT_EQ(both, "first line npm i ...(truncated) last line: E404");
  // A character is never split; a tail's cut inside a run drops the run.
  EXPECT_EQ(outsideText("ab\u00e9", {.bound = 3, .sink = Sink::Log}), "ab");
  EXPECT_EQ(outsideText("\u00e9" + std::string(20, 'x'),
                        {.bound = 4 + runnerprotocol::kTailCutMarker.size(), .sink = Sink::Log, .keep = Keep::Tail}),
            "...(truncated) [red");
  EXPECT_EQ(outsideText(std::string(20, 'x') + " \u00e9\u00e9 ok",
                        {.bound = 8 + runnerprotocol::kTailCutMarker.size(), .sink = Sink::Log, .keep = Keep::Tail}),
            "...(truncated)  \u00e9\u00e9 ok");
}

// What holds no secret comes out as it went in, for either sink.
TEST(OutsideText, LeavesOrdinaryTextAlone) {
  const std::string texts[] = {
      "exit status 1: npm ERR! code E404",
      "design=blue assign=2 config=release",
      "gpg: Good signature from the release key",
      "the signature was refused: bad digest",
      "resign=yes consign=no",
      "X-Amz-Date=20300101T000000Z Key-Pair-Id=K2JCJMDEHXQW5F",
      "error: could not resolve host registry.test",
      "caf\u00e9 \u00fcber na\u00efve",
      "",
  };
  for (const std::string& text : texts) {
    for (const Sink sink : {Sink::Log, Sink::Outside}) {
      for (const Keep keep : {Keep::Head, Keep::Tail, Keep::HeadAndTail}) {
        EXPECT_EQ(outsideText(text, {.bound = 512, .sink = sink, .keep = keep}), text)
            << base::quote(text) << " sink=" << static_cast<int>(sink) << " keep=" << static_cast<int>(keep);
      }
    }
  }
  EXPECT_EQ(outsideText("GET https://h.test/simple/pkg/", {.bound = 512, .sink = Sink::Log}),
            "GET https://h.test/simple/pkg/");
}

}  // namespace
