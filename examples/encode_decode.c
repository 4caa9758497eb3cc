/* Encodes one second of a stereo tone to an MP3 file with the mupa library, writes the
 * Info tag into the finished file, then decodes the file back and checks what comes out:
 * the sample rate, the channels, at least as many samples as went in, and sound.
 *
 *     encode_decode [OUT.mp3]     (default tone.mp3)
 *
 * Exit status 0 when the round trip holds, 1 otherwise. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <mupa.h>
#include <mupa_decode.h>

enum { RATE = 44100, SECONDS = 1, CHUNK = 1152 };

static int encode_tone(const char* path) {
    mupa_settings* settings = mupa_init();
    if (settings == NULL) return 1;
    mupa_set_num_channels(settings, 2);
    mupa_set_in_samplerate(settings, RATE);
    mupa_set_brate(settings, 128);
    mupa_set_quality(settings, 5);
    if (mupa_init_params(settings) != 0) {
        fprintf(stderr, "settings refused\n");
        mupa_close(settings);
        return 1;
    }

    FILE* out = fopen(path, "w+b");
    /* One buffer, sized once for the largest call. */
    int room = mupa_max_encode_bytes(settings, CHUNK);
    if (mupa_max_flush_bytes(settings) > room) room = mupa_max_flush_bytes(settings);
    unsigned char* mp3 = malloc((size_t)room);
    short left[CHUNK], right[CHUNK];
    int status = out != NULL && mp3 != NULL ? 0 : 1;

    for (int done = 0; status == 0 && done < RATE * SECONDS; done += CHUNK) {
        int n = RATE * SECONDS - done < CHUNK ? RATE * SECONDS - done : CHUNK;
        for (int i = 0; i < n; ++i) {
            double t = (double)(done + i) / RATE;
            left[i] = (short)(12000.0 * sin(2.0 * 3.14159265358979 * 440.0 * t));
            right[i] = (short)(12000.0 * sin(2.0 * 3.14159265358979 * 660.0 * t));
        }
        int bytes = mupa_encode_buffer(settings, left, right, n, mp3, room);
        if (bytes < 0 || fwrite(mp3, 1, (size_t)bytes, out) != (size_t)bytes) status = 1;
    }
    if (status == 0) {
        int bytes = mupa_encode_flush(settings, mp3, room);
        if (bytes < 0 || fwrite(mp3, 1, (size_t)bytes, out) != (size_t)bytes) status = 1;
    }
    /* The Info tag goes into the frame reserved at the start of the finished file. */
    if (status == 0) mupa_mp3_tags_fid(settings, out);
    if (out != NULL && fclose(out) != 0) status = 1;
    free(mp3);
    mupa_close(settings);
    if (status != 0) fprintf(stderr, "encoding failed\n");
    return status;
}

/* Room for every frame one piece of input can complete. */
enum { PIECE = 1024, MOST_SAMPLES = 1152 * 16 };

static int decode_file(const char* path) {
    FILE* in = fopen(path, "rb");
    if (in == NULL) return 1;
    static short left[MOST_SAMPLES], right[MOST_SAMPLES];
    unsigned char piece[PIECE];
    mp3_stream_info info = {0};
    long samples = 0;
    double energy = 0.0;
    int status = 0;
    mupa_decode_init();
    for (;;) {
        size_t got = fread(piece, 1, sizeof piece, in);
        /* After the last piece, one call without bytes ends the stream. */
        int n = got > 0 ? mupa_decode_headers(piece, (int)got, left, right, &info)
                        : mupa_decode_headers(NULL, 0, left, right, &info);
        if (n < 0) {
            status = 1;
            break;
        }
        for (int i = 0; i < n; ++i) energy += (double)left[i] * left[i];
        samples += n;
        if (got == 0) break;
    }
    mupa_decode_exit();
    fclose(in);

    printf("%s: %d Hz, %d channels, %ld samples per channel decoded\n", path,
           (int)info.sample_rate, (int)info.channels, samples);
    if (status != 0 || info.sample_rate != RATE || info.channels != 2 ||
        samples < RATE * SECONDS || energy / (samples > 0 ? samples : 1) < 1e6) {
        fprintf(stderr, "decoding failed or gave the wrong stream\n");
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "tone.mp3";
    printf("mupa %s\n", get_mupa_version());
    if (encode_tone(path) != 0) return 1;
    return decode_file(path);
}
