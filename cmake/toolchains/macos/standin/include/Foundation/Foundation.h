// Stand-in, written for this project: the few Foundation interfaces the BLE layer uses, for
// builds without the system SDK. Declarations only; the system library provides them.
#pragma once

#import <objc/NSObject.h>
#include <stdarg.h>
#include <stdint.h>

// Signed integer type, used here for the error code that NSError exposes.
typedef long NSInteger;

// State record that a for-in loop passes to countByEnumeratingWithState on each call. itemsPtr
// points at the batch of objects just returned, and the loop reads mutationsPtr to notice changes
// to the collection during the loop.
typedef struct {
    unsigned long state;
    id __unsafe_unretained *itemsPtr;
    unsigned long *mutationsPtr;
    unsigned long extra[5];
} NSFastEnumerationState;

// A for-in loop calls this repeatedly, consuming each batch, until it returns a count of 0.
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState *)state
                                  objects:(id __unsafe_unretained[])buffer
                                    count:(NSUInteger)len;
@end

@protocol NSCopying
- (id)copyWithZone:(struct _NSZone *)zone;
@end

@interface NSString : NSObject <NSCopying>
+ (instancetype)stringWithUTF8String:(const char *)text;
@property(readonly) NSUInteger length;
// Pointer to the string's contents as NUL-terminated UTF-8 text.
@property(readonly) const char *UTF8String;
- (BOOL)hasPrefix:(NSString *)prefix;
- (unsigned short)characterAtIndex:(NSUInteger)index;
- (BOOL)isEqualToString:(NSString *)other;
@end

@interface NSNumber : NSObject <NSCopying>
+ (NSNumber *)numberWithBool:(BOOL)value;
@property(readonly) int intValue;
@end

@interface NSData : NSObject <NSCopying>
+ (instancetype)dataWithBytes:(const void *)bytes length:(NSUInteger)length;
// Raw contents; length gives how many bytes may be read from this pointer.
@property(readonly) const void *bytes;
@property(readonly) NSUInteger length;
@end

@interface NSArray<ObjectType> : NSObject <NSCopying, NSFastEnumeration>
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)count;
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)index;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
+ (instancetype)array;
- (void)addObject:(ObjectType)object;
- (void)removeAllObjects;
@end

@interface NSDictionary<KeyType, ObjectType> : NSObject <NSCopying>
+ (instancetype)dictionaryWithObjects:(const ObjectType[])objects
                              forKeys:(const KeyType<NSCopying>[])keys
                                count:(NSUInteger)count;
- (ObjectType)objectForKeyedSubscript:(KeyType)key;
@end

@interface NSError : NSObject
@property(readonly) NSInteger code;
@end

#ifdef __cplusplus
extern "C" {
#endif
// Logs a message built from a format string and the arguments that follow.
void NSLog(NSString *format, ...);
#ifdef __cplusplus
}
#endif
