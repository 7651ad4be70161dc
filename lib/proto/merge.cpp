#include "lib/proto/merge.h"

#include <string>
#include <vector>

namespace proto {

void merge(const MessageInfo& info, Message& dst, const Message& src) {
  for (const FieldInfo& f : info.fields) {
    switch (f.kind) {
      case FieldKind::kString: {
        const std::string& s = *f.str(src);
        if (!s.empty()) *f.str(dst) = s;
        break;
      }
      case FieldKind::kRepeatedString: {
        const std::vector<std::string>& from = *f.strs(src);
        std::vector<std::string>& to = *f.strs(dst);
        // Index-based so that merging a message into itself appends a copy of the original list.
        const size_t n = from.size();
        to.reserve(to.size() + n);
        for (size_t i = 0; i < n; ++i) to.push_back(from[i]);
        break;
      }
      case FieldKind::kMessage:
        if (const Message* s = f.msg(src)) merge(*f.sub, f.make_msg(dst), *s);
        break;
      case FieldKind::kRepeatedMessage:
        for (size_t i = 0, n = f.count(src); i < n; ++i) {
          // add() may move the elements when dst is src, so look the source up after it.
          Message& copy = f.add(dst);
          merge(*f.sub, copy, *f.at(src, i));
        }
        break;
    }
  }
  const std::string& unknown = *info.unknown(src);
  if (!unknown.empty()) info.unknown(dst)->append(unknown);
}

void discard_unknown(const MessageInfo& info, Message& m) {
  info.unknown(m)->clear();
  for (const FieldInfo& f : info.fields) {
    if (f.kind == FieldKind::kMessage) {
      if (Message* sub = f.msg(m)) discard_unknown(*f.sub, *sub);
    } else if (f.kind == FieldKind::kRepeatedMessage) {
      for (size_t i = 0, n = f.count(m); i < n; ++i) discard_unknown(*f.sub, *f.at(m, i));
    }
  }
}

}  // namespace proto

