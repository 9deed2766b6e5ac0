// The request log's stream on Windows.
//
// The file is opened for appending only (FILE_APPEND_DATA without
// FILE_WRITE_DATA), shared for reading and writing, so that on NTFS every
// write of every handle lands at the file's end: the C runtime's own "a" mode
// seeks to the end and then writes, which races between handles.
//
// Wine honours append-only access across handles neither, so the writes of
// this process are also serialised by one lock. The lock can only cover
// the write in PlatformLogClose, yet Wine's C runtime writes a stream out at
// every "\n" that fprintf puts into it. So the stream that the gateway
// writes to is not the file itself but the write end of a pipe of its own, a
// text stream (each "\n" stored as CR LF); the close moves the request's
// whole block from the pipe to the file's end, under the lock, in one write.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

// Larger than any request's block, so that the pipe holds it whole until
// the close moves it.
const DWORD LogPipeSize = 65536;
const size_t LogStreamBufferSize = 16384;

// One open log stream: the stream on the pipe's write end, the pipe's read
// end and the log file.
struct LogSink {
  FILE* Stream;
  HANDLE PipeRead;
  HANDLE File;
  LogSink* Next;
};

// Guards the list of open sinks, the move buffer and every write to a log file.
SRWLOCK LogLock = SRWLOCK_INIT;
LogSink* OpenSinks = nullptr;
char MoveBuffer[LogPipeSize];

// Under the lock: the sink of stream, unlinked from the list when unlink is set.
LogSink* FindSink(FILE* stream, bool unlink) {
  for (LogSink** link = &OpenSinks; *link != nullptr; link = &(*link)->Next) {
    LogSink* sink = *link;
    if (sink->Stream == stream) {
      if (unlink) *link = sink->Next;
      return sink;
    }
  }
  return nullptr;
}

// Under the lock: moves what the pipe holds to the end of the file, in one
// write unless it is larger than the move buffer. Returns false when a
// write to the file failed or fell short.
bool MoveToFile(const LogSink* sink) {
  for (;;) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(sink->PipeRead, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) {
      return true;
    }
    DWORD taken = 0;
    if (!ReadFile(sink->PipeRead, MoveBuffer, waiting < sizeof MoveBuffer ? waiting : sizeof MoveBuffer,
                  &taken, nullptr) ||
        taken == 0) {
      return true;
    }
    LARGE_INTEGER none;
    none.QuadPart = 0;
    SetFilePointerEx(sink->File, none, nullptr, FILE_END);
    DWORD written = 0;
    if (!WriteFile(sink->File, MoveBuffer, taken, &written, nullptr) || written != taken) {
      return false;
    }
  }
}

// Only a plain file on disk, never through a reparse point (a symbolic link
// or a junction): FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, which
// is then refused, so that a link planted under the log's name cannot make
// the module append to a file elsewhere.
bool IsPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

FILE* PlatformLogOpen(const char* path) {
  const HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (!IsPlainFile(file)) {
    CloseHandle(file);
    return nullptr;
  }
  HANDLE pipeRead = nullptr;
  HANDLE pipeWrite = nullptr;
  LogSink* sink = static_cast<LogSink*>(malloc(sizeof(LogSink)));
  if (sink == nullptr || !CreatePipe(&pipeRead, &pipeWrite, nullptr, LogPipeSize)) {
    free(sink);
    CloseHandle(file);
    return nullptr;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(pipeWrite), _O_TEXT);
  FILE* stream = descriptor != -1 ? _fdopen(descriptor, "w") : nullptr;
  if (stream == nullptr) {
    if (descriptor != -1) {
      _close(descriptor);  // closes the pipe's write end as well
    } else {
      CloseHandle(pipeWrite);
    }
    CloseHandle(pipeRead);
    CloseHandle(file);
    free(sink);
    return nullptr;
  }
  setvbuf(stream, nullptr, _IOFBF, LogStreamBufferSize);
  *sink = LogSink{stream, pipeRead, file, nullptr};
  AcquireSRWLockExclusive(&LogLock);
  sink->Next = OpenSinks;
  OpenSinks = sink;
  ReleaseSRWLockExclusive(&LogLock);
  return stream;
}

// The sink leaves the list before the stream is closed: once it is, the C
// runtime may hand the same FILE pointer to another thread's new stream.
bool PlatformLogClose(FILE* stream) {
  AcquireSRWLockExclusive(&LogLock);
  LogSink* sink = FindSink(stream, true);
  ReleaseSRWLockExclusive(&LogLock);
  const bool buffered = ferror(stream) == 0;
  const bool closed = fclose(stream) == 0;  // flushes into the pipe and closes its write end
  bool moved = false;
  if (sink != nullptr) {
    AcquireSRWLockExclusive(&LogLock);
    moved = MoveToFile(sink);
    ReleaseSRWLockExclusive(&LogLock);
    CloseHandle(sink->PipeRead);
    CloseHandle(sink->File);
    free(sink);
  }
  return buffered && closed && moved;
}
