// Imported first by tests that load the terminal manager: the window's output pacer schedules its
// turns on a MessageChannel when there is one, and in node an open channel port keeps the test's
// process alive after its last test. Without it the pacer falls back to timers, made only when used.
delete (globalThis as { MessageChannel?: unknown }).MessageChannel;
