/**
 * @file Terrapos.h
 * @brief The C++ object interface of libterrapos (C++20).
 *
 * A location manager with a delegate (TPLocationManager), the value objects
 * (TPLocation, TPHeading, TPRegion, TPCircularRegion, TPBeaconRegion,
 * TPBeacon, _TPRangingPeer, TPPlacemark), the geocoder (TPGeocoder), the
 * simulation manager (TPSimulationManager) and the tiles-manager client
 * (TPTilesManagerClient), over the value model of TPObject, TPString,
 * TPNumber, TPArray, TPDictionary and the others. Objects live in
 * std::shared_ptr; "none" is a null pointer. The C interface
 * (<terrapos/terrapos.h>) comes with it: run the calling thread's run loop
 * with TPRunLoopRunFor() to receive delegate calls.
 */
#ifndef TERRAPOS_TERRAPOS_HPP
#define TERRAPOS_TERRAPOS_HPP

#ifndef __cplusplus
#error "<terrapos/Terrapos.h> is the C++ interface; C programs include <terrapos/terrapos.h>"
#endif

#include "terrapos.h"

#include "Framework/Terrapos/TPBeacon.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPException.h"
#include "Framework/Terrapos/TPGeocoder.h"
#include "Framework/Terrapos/TPHeading.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPPlacemark.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Framework/Terrapos/TPRegion.h"
#include "Framework/Terrapos/TPSimulationManager.h"
#include "Framework/Terrapos/TPSystemFunctionsObjects.h"
#include "Framework/Terrapos/TPTilesManagerClient.h"
#include "System/Value/TPError.h"
#include "System/Value/TPValue.h"

#endif
