#pragma once

class Exchange;
struct ServiceContext;

// Form upload: POST / with multipart/form-data (token, key, crc32, x:*, x-qn-meta-* and the
// file). The file streams into a staging file as it arrives; a token that comes before the
// file and does not pass spares the disk.
class FormUploadRoute
{
public:
    explicit FormUploadRoute(ServiceContext &context);

    void upload(Exchange &exchange);

private:
    ServiceContext &m_context;
};
