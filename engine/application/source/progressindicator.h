#pragma once

// What the Application's initialisation reports its progress to: the number
// of stages once, then each stage as it is reached.

class ProgressIndicator {
public:
    virtual ~ProgressIndicator() = default;
    virtual void begin(int stages) = 0;
    virtual void step(int stage) = 0;
};

// The server shows no progress.
class NullProgressIndicator : public ProgressIndicator {
public:
    void begin(int) override {}
    void step(int) override {}
};
