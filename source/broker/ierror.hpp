#pragma once

// The broker's own exception. Deliberately not a std::exception, so handlers
// written for the standard family let it pass. Code 0: the client quits.
class IError
{
public:
    explicit IError(int code_) : code(code_) {}
    int Code() const { return code; }

private:
    int code;
};
