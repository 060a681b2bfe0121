// Follows one location fix along the path a daemon's answer takes: the record
// is packed into a location payload, wrapped in a "kTPConnectionMessageLocation"
// message, turned into the IPC dictionary that would cross the connection,
// read back as a received message, and decoded again. Prints the record and
// the payload; exits 0 only when the record came back byte for byte.
#include <cstdio>
#include <cstring>
#include <string>

#include "Client/TPClientRecords.h"
#include "Daemon/Core/TPConnectionMessage.h"
#include "Shared/Foundation/TPNameValuePair.h"

static void printRecord(const char* title, const TPClientLocation& l) {
    std::printf("%s\n", title);
    std::printf("  suitability        %d\n", l.suitability);
    std::printf("  coordinate         %.6f, %.6f\n", l.coordinate.latitude, l.coordinate.longitude);
    std::printf("  horizontalAccuracy %.2f m\n", l.horizontalAccuracy);
    std::printf("  altitude           %.2f m (accuracy %.2f m)\n", l.altitude, l.verticalAccuracy);
    std::printf("  speed              %.2f m/s (accuracy %.2f)\n", l.speed, l.speedAccuracy);
    std::printf("  course             %.2f deg (accuracy %.2f)\n", l.course, l.courseAccuracy);
    std::printf("  timestamp          %.3f\n", l.timestamp);
    std::printf("  confidence         %d\n", l.confidence);
    std::printf("  lifespan           %.2f s\n", l.lifespan);
    std::printf("  type               %d\n", l.type);
    std::printf("  rawCoordinate      %.6f, %.6f\n", l.rawCoordinate.latitude, l.rawCoordinate.longitude);
    std::printf("  rawCourse          %.2f deg\n", l.rawCourse);
    std::printf("  floor              %d\n", l.floor);
    std::printf("  integrity          %u\n", l.integrity);
    std::printf("  referenceFrame     %d (raw %d)\n", l.referenceFrame, l.rawReferenceFrame);
}

int main() {
    // A fix in Oslo, city hall square.
    TPClientLocation sent = kTPClientLocationInvalid;
    sent.suitability = 0;
    sent.coordinate = {59.911491, 10.733595};
    sent.horizontalAccuracy = 8.0;
    sent.altitude = 12.5;
    sent.verticalAccuracy = 4.0;
    sent.speed = 1.4;
    sent.speedAccuracy = 0.5;
    sent.course = 182.0;
    sent.courseAccuracy = 10.0;
    sent.timestamp = 767225400.25;  // absolute time
    sent.confidence = 68;
    sent.type = 1;
    sent.integrity = 75;

    TPNameValuePair payload;
    if (!TPClientEncodeLocationPayload(&sent, payload)) {
        std::fprintf(stderr, "could not encode the location payload\n");
        return 1;
    }
    TPConnectionMessage outgoing("kTPConnectionMessageLocation", payload);
    TPDictionaryRef wire = outgoing.createIPCDictionary();
    if (!wire) {
        std::fprintf(stderr, "could not create the IPC dictionary\n");
        return 1;
    }

    TPConnectionMessageRef incoming = TPConnectionMessage::create(TPLocalReceivedDictionary(wire));
    TPNameValuePair received;
    if (!incoming->getPayload(received)) {
        std::fprintf(stderr, "the received message has no payload\n");
        return 1;
    }
    TPClientLocation decoded;
    bool ok = TPClientDecodeLocationPayload(&decoded, received);

    std::printf("message %s\n", incoming->getName().c_str());
    printRecord("decoded record:", decoded);
    std::string text;
    received.print(text);
    std::printf("payload:\n%s", text.c_str());

    bool identical = ok && std::memcmp(&sent, &decoded, sizeof sent) == 0;
    std::printf("%s\n", identical ? "record came back byte-identical" : "record DIFFERS from the one sent");
    return identical ? 0 : 1;
}
