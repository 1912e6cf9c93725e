#pragma once

#include "foundation/log_event.h"
#include "foundation/log_filter.h"
#include "foundation/log_layout.h"
#include "foundation/log_priority.h"
#include "foundation/sync.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

// Where formatted events go. An appender owns its filter chain and its layout.
class Appender
{
  public:
    virtual ~Appender() = default;

    virtual void SetThreshold(const Priority& priority) = 0;
    virtual std::int32_t GetThreshold() const = 0;
    virtual void SetName(const std::string& name) = 0;
    virtual std::string GetName() const = 0;
    virtual void SetFilter(std::unique_ptr<CFilter> filter) = 0;
    virtual CFilter* GetFilter() const = 0;
    virtual void SetLayout(std::unique_ptr<Layout> layout) = 0;
    virtual Layout* GetLayout() const = 0;
    virtual void Write(const LogEvent& event) = 0;
    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool Reopen() = 0;

  protected:
    virtual void Append(const LogEvent& event) = 0;
};

// Threshold, name and filter chain; Write drops what they refuse and appends the rest.
class AppenderSkeleton : public Appender
{
  public:
    explicit AppenderSkeleton(const std::string& name) : m_name(name) {}

    void SetThreshold(const Priority& priority) override { m_threshold = priority.GetValue(); }
    std::int32_t GetThreshold() const override { return m_threshold.GetValue(); }
    void SetName(const std::string& name) override;
    std::string GetName() const override { return m_name; }
    void SetFilter(std::unique_ptr<CFilter> filter) override { m_filter = std::move(filter); }
    CFilter* GetFilter() const override { return m_filter.get(); }
    void Write(const LogEvent& event) override;

  private:
    Priority m_threshold{Priority::kDefault};
    std::string m_name;
    std::unique_ptr<CFilter> m_filter;
};

// Adds a layout: a BasicLayout until another is set.
class LayoutAppender : public AppenderSkeleton
{
  public:
    explicit LayoutAppender(const std::string& name);

    void SetLayout(std::unique_ptr<Layout> layout) override;
    Layout* GetLayout() const override { return m_layout.get(); }
    bool Reopen() override;

  private:
    std::unique_ptr<Layout> m_layout;
};

// Appends to "<file name>.<extension>". Each opening writes a banner line naming the appender.
// Lines of several threads never interleave: Append and Reopen hold the appender's lock.
class FileAppender : public LayoutAppender
{
  public:
    // Opens the file at once; an appender whose file cannot be opened writes nothing.
    FileAppender(const std::string& name, const std::string& fileName, mode_t mode, bool append);
    ~FileAppender() override;

    bool Open() override;
    void Close() override;
    // Opens the file anew; on failure the previous descriptor stays in use.
    bool Reopen() override;

    void SetExtension(const std::string& extension) { m_extension = extension; }
    std::string GetExtension() const { return m_extension; }
    void SetFileName(const std::string& fileName) { m_fileName = fileName; }
    std::string GetFileName() const { return m_fileName; }
    void SetMode(mode_t mode) { m_mode = mode; }
    mode_t GetMode() const { return m_mode; }
    // Append mode keeps the content; otherwise an opening truncates the file first.
    void SetAppendMode(bool append);
    bool GetAppendMode() const;

    bool IsOpen() const { return m_fd >= 0; }

  protected:
    void Append(const LogEvent& event) override;

  private:
    int OpenFile() const;
    void WriteBanner(int fd) const;

    std::string m_fileName;
    std::string m_extension = "log";
    mode_t m_mode;
    int m_flags;
    int m_fd = -1;
    CECMutex m_lock;
};
