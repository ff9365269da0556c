#pragma once
// Declarations only, for headers that name core types by reference or pointer. Include the
// type's own header where it is used whole.

namespace tavro {

struct Error;
class Clock;
class ManualClock;

class AppPaths;
struct BaseDirectories;
class FileWriter;
class StoreFile;
class StoreFiles;
class StateRegistry;
class EventEmitter;
class EventSubscription;
class Secret;

class Runtime;
struct RuntimeOptions;
class AsyncMutex;
class AsyncRwLock;
class TimerSource;
class Process;
struct SpawnOptions;

namespace http {
class HttpClient;
struct Request;
struct Response;
}  // namespace http

namespace log {
class Logger;
}  // namespace log

}  // namespace tavro
