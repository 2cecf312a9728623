#pragma once

#include <stdexcept>
#include <string>

// A failure of a socket: the errno-style code and a readable text.
class SockException : public std::runtime_error {
public:
    SockException(int errCode, const std::string& what) : std::runtime_error(what), errCode_(errCode) {}

    int getErrCode() const { return errCode_; }

private:
    int errCode_;
};
